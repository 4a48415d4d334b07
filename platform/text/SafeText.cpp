#include "SafeText.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::text
{
namespace
{
// UTF-8 read strictly: no overlong form (the framework's decoder reads an overlong '<' or '"' as the
// character itself), nothing above U+10FFFF, no cut-off sequence. Encoded surrogates are allowed
// where asked for: the framework's parsers turn a JSON escape of a surrogate or an XML reference to
// one ("&#55356;") into one, so its strings may hold them, and they hide no ASCII character.
bool isUtf8 (const void* data, std::size_t size, bool surrogatesAllowed) noexcept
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
        else if (c == 0xed)               { extra = 2; high = surrogatesAllowed ? 0xbf : 0x9f; }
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
}

bool isValidUtf8 (const void* data, std::size_t size) noexcept
{
    return isUtf8 (data, size, false);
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
// An open descriptor with status filled in, or -1. Read-only unless told otherwise.
int openRegular (const juce::File& file, struct stat& status, int access = O_RDONLY)
{
    if (! isRegularFile (file))
        return -1;

    const int fd = ::open (file.getFullPathName().toRawUTF8(), access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);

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

bool appendToRegularFile (const juce::File& file, const void* data, std::size_t size, juce::int64* sizeAfter)
{
    const auto path = file.getFullPathName();
    struct stat status {};
    int fd = openRegular (file, status, O_WRONLY | O_APPEND);

    // Only when nothing is there, not even a link, is a new file made: O_EXCL neither follows a link
    // nor opens what another process put there meanwhile, which is then taken as it is found.
    if (fd < 0)
    {
        struct stat existing {};
        if (::lstat (path.toRawUTF8(), &existing) == 0 || errno != ENOENT)
            return false;

        fd = ::open (path.toRawUTF8(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);

        if (fd < 0 && errno == EEXIST)
            fd = openRegular (file, status, O_WRONLY | O_APPEND);

        if (fd < 0)
            return false;
    }

    // One write of the whole: appends of several processes then never mix within it. A short write
    // (a full disk) is not continued, since another process's bytes may already follow it.
    ssize_t written;
    do
        written = ::write (fd, data, size);
    while (written < 0 && errno == EINTR);

    const bool whole = written >= 0 && (std::size_t) written == size;

    if (whole && sizeAfter != nullptr)
        *sizeAfter = ::fstat (fd, &status) == 0 ? (juce::int64) status.st_size : -1;

    ::close (fd);
    return whole;
}

namespace
{
bool isAsciiSpace (char c) noexcept   { return c == ' ' || (c >= 9 && c <= 13); }
bool isAsciiDigit (char c) noexcept   { return c >= '0' && c <= '9'; }
bool isHexDigit (char c) noexcept     { return isAsciiDigit (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Letters of words and keywords in outside text, compared without regard to case. The C library's
// case mapping follows the locale, which the framework sets for a moment at start-up: under a Turkish
// one 'I' lowers to a dotless i (or stays 'I' where that is no single byte), and "INF" or "<!ENTiTY"
// would no longer match. Only ASCII letters are mapped here, the same in every locale.
char asciiLower (char c) noexcept     { return c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c; }

// Whether the text, with the ASCII white space around it left out, is the word (written in lower
// case) in any letter case.
bool isWordIgnoringCase (const char* text, const char* word) noexcept
{
    while (isAsciiSpace (*text))
        ++text;
    for (; *word != 0; ++text, ++word)
        if (asciiLower (*text) != *word)
            return false;
    while (isAsciiSpace (*text))
        ++text;
    return *text == 0;
}

// Reads the text as the framework's JSON parser will, token by token, without recursion and before
// that parser sees it; true only when everything the parser will read is understood the same way
// and within the limits. The parser reads strings in double and in single quotes (a value may be
// either, a name only the first); a backslash escapes any one character, and a "u" after it takes
// four hex digits. It takes a comma before a closing bracket and reads nothing after the outer
// object or array. It recurses once per level, sums a number's integer part (the digits before
// '.', 'e' or 'E') in a signed 64-bit integer and an exponent's digits after their leading zeros in
// a 32-bit one; the double reader it hands a fraction to keeps 18 significant digits and skips the
// rest, so a fraction may be as long as a writer likes (shortest round-trip doubles such as
// 100/44100 have 19 and more). What the parser would read in a way of its own is refused rather
// than followed: a '-' before anything but a digit (it takes any character for the first digit),
// anything beyond ASCII outside strings (its white space beyond ASCII depends on the locale).
bool isSafeForJsonParser (const juce::String& text)
{
    // The stored bytes, counted as they are: the framework counts the bytes of the characters it
    // decodes, fewer than stored for an overlong form.
    const auto* s = text.toRawUTF8();
    const auto n = std::strlen (s);

    // The bytes are read here, code points there: the same only for whole, shortest sequences.
    if (! isUtf8 (s, n, true))
        return false;

    std::size_t i = 0;
    const auto at = [&] (std::size_t k) { return k < n ? s[k] : '\0'; };
    const auto skipSpace = [&] { while (i < n && isAsciiSpace (s[i])) ++i; };
    const auto match = [&] (const char* word)
    {
        for (; *word != 0; ++word, ++i)
            if (at (i) != *word)
                return false;
        return true;
    };

    // From just after the opening quote to just after the closing one.
    const auto readString = [&] (char quote)
    {
        while (i < n)
        {
            const auto c = s[i++];

            if (c == quote)
                return true;

            if (c == '\\')
            {
                if (i >= n)
                    return false;

                if (s[i++] == 'u')
                    for (int k = 0; k < 4; ++k, ++i)
                        if (! isHexDigit (at (i)))
                            return false;
            }
        }
        return false;
    };

    // From the first digit, after any sign.
    const auto readNumber = [&]
    {
        for (int digits = 0; isAsciiDigit (at (i)); ++i)
            if (++digits > maxJsonIntegerDigits)
                return false;

        if (at (i) == '.')
            for (++i; isAsciiDigit (at (i)); ++i) {}

        if (at (i) == 'e' || at (i) == 'E')
        {
            ++i;
            if (at (i) == '+' || at (i) == '-')
                ++i;

            if (! isAsciiDigit (at (i)))
                return false;

            for (int digits = 0; isAsciiDigit (at (i)); ++i)
                if ((s[i] != '0' || digits > 0) && ++digits > maxJsonExponentDigits)
                    return false;
        }

        return true;
    };

    char open[maxJsonDepth] {};   // '{' or '[' for every level entered
    int depth = 0;

    skipSpace();
    if (i >= n)
        return true;   // nothing: the parser reads nothing either

    if (s[i] != '{' && s[i] != '[')
        return false;

    open[depth++] = s[i++];

    for (;;)
    {
        // After an opening bracket or a comma: a member, or the end of the container.
        skipSpace();
        const bool inObject = open[depth - 1] == '{';

        if (at (i) == (inObject ? '}' : ']'))
        {
            ++i;
        }
        else
        {
            if (inObject)
            {
                if (at (i) != '"')
                    return false;
                ++i;
                if (! readString ('"'))
                    return false;
                skipSpace();
                if (at (i) != ':')
                    return false;
                ++i;
                skipSpace();
            }

            const auto c = at (i);

            if (c == '{' || c == '[')
            {
                if (depth == maxJsonDepth)
                    return false;
                open[depth++] = c;
                ++i;
                continue;
            }

            bool read = false;
            if (c == '"' || c == '\'')   { ++i; read = readString (c); }
            else if (c == '-')            { ++i; skipSpace(); read = isAsciiDigit (at (i)) && readNumber(); }
            else if (isAsciiDigit (c))    read = readNumber();
            else if (c == 't')            read = match ("true");
            else if (c == 'f')            read = match ("false");
            else if (c == 'n')            read = match ("null");

            if (! read)
                return false;

            skipSpace();
            if (at (i) == ',')
            {
                ++i;
                continue;
            }
            if (at (i) != (inObject ? '}' : ']'))
                return false;
            ++i;
        }

        // A container has ended: a comma or the end of the one around it follows.
        for (;;)
        {
            if (--depth == 0)
                return true;   // the parser reads no further

            skipSpace();
            if (at (i) == ',')
            {
                ++i;
                break;
            }
            if (at (i) != (open[depth - 1] == '{' ? '}' : ']'))
                return false;
            ++i;
        }
    }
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

std::optional<double> readNumber (const juce::String& text)
{
    const char* s = text.toRawUTF8();
    while (isAsciiSpace (*s))
        ++s;

    const char* const first = s;
    const bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        ++s;

    const auto word = [&s] (const char* w)
    {
        for (int i = 0; w[i] != 0; ++i)
            if (asciiLower (s[i]) != w[i])
                return false;
        return true;
    };
    if (word ("nan"))
        return std::numeric_limits<double>::quiet_NaN();
    if (word ("inf"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();

    // The mantissa, counting where its first significant digit stands, so that a value out of range
    // can be told too large or too small without reading it.
    int digits = 0, significantPlace = 0;
    bool significant = false, point = false;
    for (;; ++s)
    {
        if (isAsciiDigit (*s))
        {
            ++digits;
            significant = significant || *s != '0';
            if (significant && ! point)
                ++significantPlace;
            else if (! significant && point)
                --significantPlace;
        }
        else if (*s == '.' && ! point)
        {
            point = true;
        }
        else
        {
            break;
        }
    }
    if (digits == 0 || digits > maxNumberDigits)
        return {};

    // An exponent counts only with digits after its 'e' and sign; its leading zeros are free.
    long exponent = 0;
    if (*s == 'e' || *s == 'E')
    {
        const char* e = s + 1;
        const bool negativeExponent = *e == '-';
        if (*e == '-' || *e == '+')
            ++e;
        if (isAsciiDigit (*e))
        {
            while (*e == '0')
                ++e;
            int exponentDigits = 0;
            for (; isAsciiDigit (*e); ++e)
            {
                if (++exponentDigits > maxNumberExponentDigits)
                    return {};
                exponent = exponent * 10 + (*e - '0');
            }
            exponent = negativeExponent ? -exponent : exponent;
            s = e;
        }
    }

    // The standard library's reading takes no '+' and is the same in every locale.
    double value = 0;
    const auto [end, error] = std::from_chars (*first == '+' ? first + 1 : first, s, value);
    if (error == std::errc::result_out_of_range)
    {
        const bool tooLarge = significant && exponent + significantPlace > 0;
        const auto magnitude = tooLarge ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -magnitude : magnitude;
    }
    if (error != std::errc() || end != s)
        return {};
    return value;
}

std::optional<double> readNumber (const juce::var& value)
{
    if (value.isDouble() || value.isInt() || value.isInt64() || value.isBool())
        return (double) value;
    if (value.isString())
        return readNumber (value.toString());
    return {};
}

bool readFlag (const juce::var& value)
{
    if (! value.isString())
        return (bool) value;

    const auto text = value.toString();
    const char* const s = text.toRawUTF8();

    // A whole number as the framework reads one (with the C library's atoi): white space, one
    // optional sign, then digits up to the first other character. Any digit other than 0 makes it
    // non-zero; nothing is summed, so nothing is cut to an int.
    auto* digit = s;
    while (isAsciiSpace (*digit))
        ++digit;
    if (*digit == '-' || *digit == '+')
        ++digit;
    for (; isAsciiDigit (*digit); ++digit)
        if (*digit != '0')
            return true;

    return isWordIgnoringCase (s, "true") || isWordIgnoringCase (s, "yes");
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

        // A terminator is looked for after the opening: "<!-->" does not end a comment.
        const char* terminator = ">";
        std::size_t searchFrom = i + 1;
        if (startsWith (i, "<!--"))            { terminator = "-->"; searchFrom = i + 4; }
        else if (startsWith (i, "<![CDATA["))  { terminator = "]]>"; searchFrom = i + 9; }
        else if (startsWith (i, "<?"))         { terminator = "?>"; searchFrom = i + 2; }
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
        // a value holding "/>" or ">" must not end it early and hide an opening. A '<' outside the
        // values is no XML; a parser may read it as a comment inside the tag ("<a <!-- /> -->>" opens
        // an element), so the text is refused.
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
                else if (text[k] == '<')
                    return -1;
                else if (text[k] == '>')
                {
                    end = k;
                    break;
                }
            }
        }
        else
        {
            end = find (searchFrom, terminator);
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
    const auto sameLetter = [] (char a, char b) { return asciiLower (a) == asciiLower (b); };
    return std::search (text, text + size, keyword, keyword + length, sameLetter) != text + size;
}

// The characters of the framework's element and attribute names within ASCII.
bool isXmlNameChar (char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isAsciiDigit (c) || c == '_' || c == '-' || c == ':' || c == '.';
}

// Reads the text as the framework's XML reader will, without recursion and before that reader sees
// it; true only for a document that it reads the same way, whose elements nest at most maxDepth deep
// and that opens at most maxElements elements. The reader is lenient in ways that bad text uses to
// hide structure, so those are refused rather than followed:
// - it skips comments and processing instructions wherever it skips white space, inside a tag too
//   ("<a <!-- /> -->>" opens an element): inside a tag only white space is taken here;
// - a processing instruction inside an element followed by text makes it loop forever: processing
//   instructions are taken before the outer element only;
// - a reference it does not know runs to the next ';' wherever that is (past quotes and tags), and
//   what it stands for is parsed as elements when it starts with '<'; a numeric reference that is
//   not whole skips the character after it, one beyond Unicode makes bytes that are not UTF-8: only
//   the five predefined references (in any letter case, as it reads them) and whole numeric ones of
//   a Unicode scalar value are taken;
// - names beyond ASCII depend on the locale, and a missing value or an element without a name are
//   read in ways of their own.
// It ends an element at any closing tag, at the tag's first '>', and reads nothing after the outer
// element; so does this.
bool isSafeForXmlParser (const char* s, std::size_t n, int maxDepth, std::uint64_t maxElements)
{
    // The bytes are read here, code points there: the same only for whole, shortest sequences.
    if (! isUtf8 (s, n, true))
        return false;

    std::size_t i = 0;
    int depth = 0;
    std::uint64_t elements = 0;

    const auto at = [&] (std::size_t k) { return k < n ? s[k] : '\0'; };
    const auto startsWith = [&] (std::size_t from, const char* prefix)
    {
        for (std::size_t k = 0; prefix[k] != 0; ++k)
            if (at (from + k) != prefix[k])
                return false;
        return true;
    };
    const auto startsWithIgnoringCase = [&] (std::size_t from, const char* prefix)
    {
        for (std::size_t k = 0; prefix[k] != 0; ++k)
            if (asciiLower (at (from + k)) != prefix[k])
                return false;
        return true;
    };
    // Moves past the next occurrence of the terminator; false when there is none.
    const auto skipPast = [&] (const char* terminator)
    {
        for (; i < n; ++i)
            if (startsWith (i, terminator))
            {
                i += std::strlen (terminator);
                return true;
            }
        return false;
    };
    const auto skipSpace = [&] { while (i < n && isAsciiSpace (s[i])) ++i; };

    // At '&'.
    const auto readReference = [&]
    {
        ++i;
        for (const auto* name : { "amp;", "quot;", "apos;", "lt;", "gt;" })
            if (startsWithIgnoringCase (i, name))
            {
                i += std::strlen (name);
                return true;
            }

        if (at (i) != '#')
            return false;

        const bool hex = at (i + 1) == 'x' || at (i + 1) == 'X';
        i += hex ? 2 : 1;
        std::uint64_t value = 0;
        int digits = 0;

        for (; at (i) != ';'; ++i, ++digits)
        {
            const auto c = at (i);
            if (digits == (hex ? 8 : 12) || ! (hex ? isHexDigit (c) : isAsciiDigit (c)))
                return false;
            value = value * (hex ? 16 : 10) + (std::uint64_t) juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) c);
        }

        ++i;
        return digits > 0 && value > 0 && value <= 0x10ffff;
    };

    // At '<' before a name: the tag, its attributes, and the element's opening.
    const auto readOpeningTag = [&]
    {
        if (++elements > maxElements)
            return false;

        ++i;
        while (isXmlNameChar (at (i)))
            ++i;

        for (;;)
        {
            if ((unsigned char) at (i) >= 0x80)
                return false;

            skipSpace();
            const auto c = at (i);

            if (c == '/' && at (i + 1) == '>')
            {
                i += 2;
                return true;
            }

            if (c == '>')
            {
                ++i;
                return ++depth <= maxDepth;
            }

            if (! isXmlNameChar (c))
                return false;

            while (isXmlNameChar (at (i)))
                ++i;
            if ((unsigned char) at (i) >= 0x80)
                return false;

            skipSpace();
            if (at (i) != '=')
                return false;
            ++i;
            skipSpace();

            const auto quote = at (i);
            if (quote != '"' && quote != '\'')
                return false;

            for (++i; at (i) != quote;)
            {
                if (i >= n)
                    return false;
                if (s[i] != '&')
                    ++i;
                else if (! readReference())
                    return false;
            }
            ++i;
        }
    };

    // Before the outer element: white space, comments and processing instructions (the XML
    // declaration is one).
    for (;;)
    {
        skipSpace();
        if (startsWith (i, "<!--"))
        {
            i += 4;
            if (! skipPast ("-->"))
                return false;
        }
        else if (startsWith (i, "<?"))
        {
            i += 2;
            if (! skipPast ("?>"))
                return false;
        }
        else
        {
            break;
        }
    }

    if (at (i) != '<' || ! isXmlNameChar (at (i + 1)) || ! readOpeningTag())
        return false;

    while (depth > 0)
    {
        skipSpace();

        if (i >= n)
            return false;

        if (s[i] != '<')
        {
            // Text, up to the next markup.
            while (i < n && s[i] != '<')
            {
                if (s[i] != '&')
                    ++i;
                else if (! readReference())
                    return false;
            }
        }
        else if (startsWith (i, "<!--"))
        {
            i += 4;
            if (! skipPast ("-->"))
                return false;
        }
        else if (startsWith (i, "<![CDATA["))
        {
            i += 9;
            if (! skipPast ("]]>"))
                return false;
        }
        else if (at (i + 1) == '/')
        {
            i += 2;
            if (! skipPast (">"))
                return false;
            --depth;
        }
        else if (! isXmlNameChar (at (i + 1)) || ! readOpeningTag())
        {
            return false;
        }
    }

    return true;
}
}

std::unique_ptr<juce::XmlElement> parseXml (const juce::String& text)
{
    // The stored bytes, as in isSafeForJsonParser.
    const auto utf8 = text.toRawUTF8();
    const auto size = std::strlen (utf8);

    // Refused wherever they stand, even in a comment, where they would do no harm: no document
    // read here has one, and a plain search cannot be misled about where markup begins.
    if (containsIgnoringCase (utf8, size, "<!DOCTYPE") || containsIgnoringCase (utf8, size, "<!ENTITY"))
        return nullptr;

    if (! isSafeForXmlParser (utf8, size, maxXmlDepth, 1000000))
        return nullptr;

    return juce::parseXML (text);
}
}
