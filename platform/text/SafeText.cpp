#include "SafeText.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::text
{
bool isValidUtf8 (const void* data, std::size_t size) noexcept
{
    const auto* p = static_cast<const unsigned char*> (data);

    for (std::size_t i = 0; i < size;)
    {
        const auto c = p[i];
        std::size_t extra = 0;
        unsigned char low = 0x80, high = 0xbf;

        if (c < 0x80)                     { ++i; continue; }
        else if (c >= 0xc2 && c <= 0xdf)  extra = 1;
        else if (c == 0xe0)               { extra = 2; low = 0xa0; }
        else if (c == 0xed)               { extra = 2; high = 0x9f; }
        else if (c >= 0xe1 && c <= 0xef)  extra = 2;
        else if (c == 0xf0)               { extra = 3; low = 0x90; }
        else if (c == 0xf4)               { extra = 3; high = 0x8f; }
        else if (c >= 0xf1 && c <= 0xf3)  extra = 3;
        else return false;

        if (i + extra >= size)
            return false;
        if (p[i + 1] < low || p[i + 1] > high)
            return false;
        for (std::size_t k = 2; k <= extra; ++k)
            if ((p[i + k] & 0xc0) != 0x80)
                return false;
        i += extra + 1;
    }

    return true;
}

juce::String decodeUtf8 (const void* data, std::size_t size)
{
    if (size == 0 || size > (std::size_t) std::numeric_limits<int>::max() || ! isValidUtf8 (data, size))
        return {};

    return juce::String::fromUTF8 (static_cast<const char*> (data), (int) size);
}

namespace
{
// The one way a file named from outside is opened: only a regular file (links followed) is opened at
// all, since opening a device can do things of its own; the open does not wait, since a FIFO put in
// the file's place meanwhile would otherwise wait for a writer; and what was opened is checked again.
// An open descriptor with status filled in, or -1.
int openRegular (const juce::File& file, struct stat& status)
{
    if (! isRegularFile (file))
        return -1;

    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);

    if (fd < 0)
        return -1;

    if (::fstat (fd, &status) != 0 || ! S_ISREG (status.st_mode))
    {
        ::close (fd);
        return -1;
    }

    return fd;
}

// A regular file's descriptor as a stream, read by position: what the framework's file stream does,
// on a descriptor that openRegular opened.
class RegularFileStream final : public juce::InputStream
{
public:
    explicit RegularFileStream (int descriptor) : fd (descriptor) {}
    ~RegularFileStream() override { ::close (fd); }

    juce::int64 getTotalLength() override
    {
        struct stat status {};
        return ::fstat (fd, &status) == 0 ? (juce::int64) status.st_size : -1;
    }

    bool isExhausted() override { return position >= getTotalLength(); }

    int read (void* destination, int maxBytes) override
    {
        if (maxBytes <= 0)
            return 0;

        ssize_t n;
        do
            n = ::pread (fd, destination, (size_t) maxBytes, (off_t) position);
        while (n < 0 && errno == EINTR);

        if (n <= 0)
            return 0;

        position += n;
        return (int) n;
    }

    juce::int64 getPosition() override { return position; }

    bool setPosition (juce::int64 newPosition) override
    {
        if (newPosition < 0)
            return false;
        position = newPosition;
        return true;
    }

private:
    const int fd;
    juce::int64 position = 0;

    JUCE_DECLARE_NON_COPYABLE (RegularFileStream)
};
}

bool isRegularFile (const juce::File& file)
{
    struct stat status {};
    return ::stat (file.getFullPathName().toRawUTF8(), &status) == 0 && S_ISREG (status.st_mode);
}

std::unique_ptr<juce::InputStream> openRegularFile (const juce::File& file)
{
    struct stat status {};
    const int fd = openRegular (file, status);
    return fd >= 0 ? std::make_unique<RegularFileStream> (fd) : nullptr;
}

bool readFileBytes (const juce::File& file, juce::MemoryBlock& bytes, juce::int64 maxBytes)
{
    bytes.reset();

    if (maxBytes < 0)
        return false;

    struct stat status {};
    const int fd = openRegular (file, status);

    if (fd < 0)
        return false;

    bool ok = (juce::int64) status.st_size <= maxBytes;

    if (ok)
    {
        // At most one byte beyond the limit is read: it tells a file that grew past the limit since
        // fstat, without reading on.
        const auto limit = (std::size_t) maxBytes + 1;
        bytes.setSize ((std::size_t) status.st_size + 1);
        std::size_t total = 0;

        for (;;)
        {
            if (total == bytes.getSize())
            {
                if (total >= limit)
                    break;
                bytes.setSize (std::min (total * 2, limit));
            }

            const auto n = ::read (fd, static_cast<char*> (bytes.getData()) + total, bytes.getSize() - total);

            if (n < 0 && errno == EINTR)
                continue;

            if (n < 0)
                ok = false;

            if (n <= 0)
                break;

            total += (std::size_t) n;
        }

        ok = ok && total < limit;
        bytes.setSize (ok ? total : 0);
    }

    ::close (fd);

    if (! ok)
        bytes.reset();

    return ok;
}

bool readTextFile (const juce::File& file, juce::String& text, juce::int64 maxBytes)
{
    text = {};

    juce::MemoryBlock bytes;
    if (! readFileBytes (file, bytes, maxBytes))
        return false;

    const auto* data = static_cast<const char*> (bytes.getData());
    auto size = bytes.getSize();
    if (size >= 3 && std::memcmp (data, "\xef\xbb\xbf", 3) == 0)
    {
        data += 3;
        size -= 3;
    }

    if (! isValidUtf8 (data, size))
        return false;

    text = size == 0 ? juce::String() : juce::String::fromUTF8 (data, (int) size);
    return true;
}

juce::int64 appendFileBytes (const juce::File& file, const void* data, std::size_t size)
{
    const auto path = file.getFullPathName();

    // A missing file is created; anything there that is not a regular file is not even opened.
    struct stat status {};
    if (::stat (path.toRawUTF8(), &status) == 0 && ! S_ISREG (status.st_mode))
        return -1;

    // Without O_NONBLOCK, a FIFO put in the file's place meanwhile would wait for a reader.
    const int fd = ::open (path.toRawUTF8(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);

    if (fd < 0)
        return -1;

    juce::int64 result = -1;

    if (::fstat (fd, &status) == 0 && S_ISREG (status.st_mode))
    {
        ssize_t n;
        do
            n = ::write (fd, data, size);
        while (n < 0 && errno == EINTR);

        if (n >= 0 && (std::size_t) n == size && ::fstat (fd, &status) == 0)
            result = (juce::int64) status.st_size;
    }

    ::close (fd);
    return result;
}

juce::String escapeControlCharacters (const juce::String& text)
{
    juce::String out;
    out.preallocateBytes (text.getNumBytesAsUTF8());

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        switch (c)
        {
            case '\n': out << "\\n"; break;
            case '\r': out << "\\r"; break;
            case '\t': out << "\\t"; break;
            default:
                if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
                    out << "\\u" << juce::String::toHexString ((int) c).paddedLeft ('0', 4);
                else
                    out += juce::String::charToString (c);
        }
    }

    return out;
}

bool writeFileBytes (const juce::File& file, const void* data, std::size_t size)
{
    const auto target = file.getFullPathName();
    const auto folder = file.getParentDirectory();

    // A short name of its own rather than one made from the target's: it fits the folder wherever
    // the target's name does. Hidden, and unique within the process; O_EXCL skips a name that a
    // file left by an earlier process with the same id still holds.
    static std::atomic<unsigned int> counter { 0 };
    juce::String temporary;
    int fd = -1;

    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
    {
        temporary = folder.getChildFile (".velk-" + juce::String ((int) ::getpid()) + "-" + juce::String (counter++) + ".tmp")
                        .getFullPathName();
        fd = ::open (temporary.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);

        if (fd < 0 && errno != EEXIST)
            return false;
    }

    if (fd < 0)
        return false;

    // The new file takes the old one's permissions, as a write in place would have kept them.
    struct stat existing {};
    if (::stat (target.toRawUTF8(), &existing) == 0 && S_ISREG (existing.st_mode))
        ::fchmod (fd, existing.st_mode & 07777);

    bool ok = true;
    const auto* bytes = static_cast<const char*> (data);

    for (std::size_t done = 0; ok && done < size;)
    {
        const auto n = ::write (fd, bytes + done, size - done);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            ok = false;
        else
            done += (std::size_t) n;
    }

    // A file system may report a lack of room only when the data reaches the disk.
    ok = ok && ::fsync (fd) == 0;
    ok = ::close (fd) == 0 && ok;
    ok = ok && ::rename (temporary.toRawUTF8(), target.toRawUTF8()) == 0;

    if (! ok)
        ::unlink (temporary.toRawUTF8());

    return ok;
}

bool writeTextFile (const juce::File& file, const juce::String& text)
{
    return writeFileBytes (file, text.toRawUTF8(), text.getNumBytesAsUTF8());
}

namespace
{
// Where a scan outside strings stands within a number, for the parts that the framework's parser
// accumulates in fixed-width integers.
enum class NumberPart { none, integer, fraction, exponentMark, exponent };

// One pass outside string literals: nesting depth and the digits of numbers that could overflow the
// framework's accumulators, in linear time and constant stack, before its recursive parser sees the
// text. The JSON parser sums the integer part (the digits before '.', 'e' or 'E') in a signed 64-bit
// integer; the double reader it hands a fraction to keeps 18 significant digits and skips the rest,
// so a fraction may be as long as a writer likes (shortest round-trip doubles such as 100/44100 have
// 19 and more); it sums an exponent's digits after their leading zeros in a 32-bit int.
bool isSafeForJsonParser (const juce::String& text)
{
    int depth = 0;
    int digits = 0;
    auto part = NumberPart::none;
    bool inString = false;
    bool escaped = false;

    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }

        if (c >= '0' && c <= '9')
        {
            switch (part)
            {
                case NumberPart::none:
                    part = NumberPart::integer;
                    digits = 1;
                    break;
                case NumberPart::integer:
                    if (++digits > maxJsonIntegerDigits)
                        return false;
                    break;
                case NumberPart::fraction:
                    break;
                case NumberPart::exponentMark:
                case NumberPart::exponent:
                    part = NumberPart::exponent;
                    if ((c != '0' || digits > 0) && ++digits > maxJsonExponentDigits)
                        return false;
                    break;
            }
            continue;
        }

        if (c == '.' && part == NumberPart::integer)
        {
            part = NumberPart::fraction;
            continue;
        }

        if ((c == 'e' || c == 'E') && (part == NumberPart::integer || part == NumberPart::fraction))
        {
            part = NumberPart::exponentMark;
            digits = 0;
            continue;
        }

        if ((c == '+' || c == '-') && part == NumberPart::exponentMark)
        {
            part = NumberPart::exponent;
            continue;
        }

        part = NumberPart::none;

        if (c == '"')
            inString = true;
        else if (c == '{' || c == '[')
        {
            if (++depth > maxJsonDepth)
                return false;
        }
        else if (c == '}' || c == ']')
            --depth;
    }

    return true;
}
}

juce::var parseJson (const juce::String& text)
{
    if (! isSafeForJsonParser (text))
        return {};

    juce::var parsed;
    if (juce::JSON::parse (text, parsed).failed())
        return {};

    return parsed;
}

int xmlNestingDepth (const char* text, std::size_t size,
                     const std::function<bool (const char*, std::size_t)>& counts,
                     int maxDepth, std::uint64_t maxElements)
{
    const auto startsWith = [&] (std::size_t at, const char* prefix)
    {
        for (std::size_t k = 0; prefix[k] != 0; ++k)
            if (at + k >= size || text[at + k] != prefix[k])
                return false;
        return true;
    };

    const auto find = [&] (std::size_t from, const char* needle) -> std::size_t
    {
        for (auto at = from; at < size; ++at)
            if (startsWith (at, needle))
                return at;
        return size;
    };

    int depth = 0, deepest = 0;
    std::uint64_t elements = 0;
    std::size_t i = 0;

    while (i < size)
    {
        if (text[i] != '<')
        {
            ++i;
            continue;
        }

        if (i + 1 >= size)
            return -1;

        const char* terminator = ">";
        if (startsWith (i, "<!--"))            terminator = "-->";
        else if (startsWith (i, "<![CDATA["))  terminator = "]]>";
        else if (startsWith (i, "<?"))         terminator = "?>";
        else if (startsWith (i, "<!DOCTYPE"))
        {
            // An internal subset runs to "]>".
            auto k = i + 9;
            while (k < size && text[k] != '[' && text[k] != '>')
                ++k;
            if (k < size && text[k] == '[')
                terminator = "]>";
        }

        // A tag ends at the first '>' outside its quoted attribute values, as the parsers read it:
        // a value holding "/>" or ">" must not end it early and hide an opening.
        const bool isTag = text[i + 1] != '!' && text[i + 1] != '?';
        auto end = size;
        if (isTag)
        {
            char quote = 0;
            for (auto k = i + 1; k < size; ++k)
            {
                if (quote != 0)
                    quote = text[k] == quote ? 0 : quote;
                else if (text[k] == '"' || text[k] == '\'')
                    quote = text[k];
                else if (text[k] == '>')
                {
                    end = k;
                    break;
                }
            }
        }
        else
        {
            end = find (i + 1, terminator);
        }

        if (end >= size)
            return -1;

        if (isTag)
        {
            const bool closing = text[i + 1] == '/';
            if (! closing && ++elements > maxElements)
                return -1;

            const auto nameStart = i + (closing ? 2 : 1);
            auto nameEnd = nameStart;
            while (nameEnd < end && text[nameEnd] != '/' && text[nameEnd] != ' ' && text[nameEnd] != '\t'
                   && text[nameEnd] != '\r' && text[nameEnd] != '\n')
                ++nameEnd;

            if (counts (text + nameStart, nameEnd - nameStart))
            {
                const bool selfClosing = text[end - 1] == '/';
                if (closing)
                    depth = std::max (0, depth - 1);
                else if (! selfClosing)
                    deepest = std::max (deepest, ++depth);

                if (deepest > maxDepth)
                    return deepest;
            }
        }

        i = end + std::strlen (terminator);
    }

    return deepest;
}

namespace
{
// Whether the text holds the keyword anywhere, letters compared without regard to case: the
// framework reads "<!ENTITY" in any case inside a DTD.
bool containsIgnoringCase (const char* text, std::size_t size, const char* keyword)
{
    const auto length = std::strlen (keyword);
    const auto sameLetter = [] (char a, char b) { return std::tolower ((unsigned char) a) == std::tolower ((unsigned char) b); };
    return std::search (text, text + size, keyword, keyword + length, sameLetter) != text + size;
}
}

std::unique_ptr<juce::XmlElement> parseXml (const juce::String& text)
{
    const auto utf8 = text.toRawUTF8();
    const auto size = std::strlen (utf8);
    const auto everyElement = [] (const char*, std::size_t) { return true; };

    // Refused wherever they stand, even in a comment, where they would do no harm: no document
    // read here has one, and a plain search cannot be misled about where markup begins.
    if (containsIgnoringCase (utf8, size, "<!DOCTYPE") || containsIgnoringCase (utf8, size, "<!ENTITY"))
        return nullptr;

    // Every element counts here: the framework's parser recurses into each one.
    const auto depth = xmlNestingDepth (utf8, size, everyElement, maxXmlDepth, 1000000);
    if (depth < 0 || depth > maxXmlDepth)
        return nullptr;

    return juce::parseXML (text);
}
}
