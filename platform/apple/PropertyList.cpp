#include "PropertyList.h"
#include "SafeText.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ctime>
#include <memory>
#include <vector>

namespace velk::plist
{
namespace
{
// Property lists in use are a few levels deep. libplist parses, frees and writes recursively, so
// deeper input is refused before it reaches the library, and conversions stop at the same depth.
constexpr int maxDepth = 64;

// libplist copies a binary object once for every reference to it, so a small file whose containers
// share their elements could expand to an enormous tree. Info.plists hold a few hundred values.
constexpr std::uint64_t maxExpandedObjects = 200000;

// libplist takes 32-bit lengths; Info.plists are a few kilobytes.
constexpr juce::int64 maxBytes = 8 * 1024 * 1024;

// Seconds between the Unix epoch and the property-list epoch (2001-01-01 00:00:00 UTC).
constexpr std::int64_t plistEpochOffset = 978307200;

struct PlistFree
{
    void operator() (void* node) const noexcept { plist_free (node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

//==============================================================================
// Depth of nested <dict>/<array> elements of XML text, the containers that libplist recurses into;
// -1 on text that ends inside markup or holds more elements than a list may have values (keys
// included).
int xmlNestingDepth (const char* text, size_t size)
{
    const auto isContainer = [] (const char* name, std::size_t length)
    {
        return (length == 4 && std::memcmp (name, "dict", 4) == 0) || (length == 5 && std::memcmp (name, "array", 5) == 0);
    };

    return velk::text::xmlNestingDepth (text, size, isContainer, maxDepth, 2 * maxExpandedObjects);
}

//==============================================================================
// Structure check of a binary property list: trailer, offset table, object references in range,
// no reference cycles, containers nested at most maxDepth deep, and at most maxExpandedObjects
// values once shared references are expanded. Only then is it handed to
// libplist, whose binary reader recurses once per level.
class BinaryCheck
{
public:
    BinaryCheck (const std::uint8_t* bytesIn, size_t sizeIn) : bytes (bytesIn), size (sizeIn) {}

    bool isAcceptable()
    {
        if (size < 8 + 32 || std::memcmp (bytes, "bplist00", 8) != 0)
            return false;

        const auto* trailer = bytes + size - 32;
        offsetSize = trailer[6];
        refSize = trailer[7];
        numObjects = readBigEndian (trailer + 8, 8);
        const auto root = readBigEndian (trailer + 16, 8);
        tableOffset = readBigEndian (trailer + 24, 8);

        const auto bodyEnd = (std::uint64_t) size - 32;

        if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8)
            return false;
        if (numObjects == 0 || root >= numObjects || tableOffset < 8 || tableOffset > bodyEnd)
            return false;
        if (numObjects > (bodyEnd - tableOffset) / offsetSize)
            return false;

        state.assign ((size_t) numObjects, unvisited);
        height.assign ((size_t) numObjects, 0);
        expanded.assign ((size_t) numObjects, 0);
        if (! measure (root))
            return false;
        return expanded[(size_t) root] <= maxExpandedObjects;
    }

private:
    enum : std::uint8_t { unvisited, inProgress, done };

    struct Frame
    {
        std::uint64_t object, refsStart, numRefs, next;
        int deepestChild;
        std::uint64_t expanded; // the container and everything below it, shared parts counted per use
    };

    static std::uint64_t readBigEndian (const std::uint8_t* p, unsigned width)
    {
        std::uint64_t v = 0;
        for (unsigned k = 0; k < width; ++k)
            v = (v << 8) | p[k];
        return v;
    }

    bool objectOffset (std::uint64_t index, std::uint64_t& offset) const
    {
        offset = readBigEndian (bytes + tableOffset + index * offsetSize, offsetSize);
        return offset >= 8 && offset < tableOffset;
    }

    // For a container object (array, set, dictionary): where its references start and how many
    // there are, a dictionary's keys and values together.
    bool containerRefs (std::uint64_t offset, std::uint64_t& refsStart, std::uint64_t& numRefs, bool& container) const
    {
        const auto marker = bytes[offset];
        const auto type = marker >> 4;
        numRefs = 0;
        refsStart = offset + 1;
        container = type == 0xA || type == 0xB || type == 0xC || type == 0xD;

        if (! container)
            return true;

        std::uint64_t count = marker & 0x0F;
        if (count == 0x0F)
        {
            if (offset + 2 > tableOffset || (bytes[offset + 1] >> 4) != 0x1)
                return false;
            const auto width = 1u << (bytes[offset + 1] & 0x0F);
            if (width > 8 || offset + 2 + width > tableOffset)
                return false;
            count = readBigEndian (bytes + offset + 2, width);
            refsStart = offset + 2 + width;
        }

        const auto available = (tableOffset - refsStart) / refSize;
        if (count > available || (type == 0xD && count > available / 2))
            return false;

        numRefs = type == 0xD ? count * 2 : count;
        return true;
    }

    // Visits an object reached at the given container depth: scalars are done at once, containers
    // go on the stack. False when the object is malformed or too deep.
    bool visit (std::uint64_t object, std::vector<Frame>& stack)
    {
        std::uint64_t offset = 0, refsStart = 0, numRefs = 0;
        bool container = false;
        if (! objectOffset (object, offset) || ! containerRefs (offset, refsStart, numRefs, container))
            return false;

        if (! container)
        {
            state[(size_t) object] = done;
            height[(size_t) object] = 0;
            expanded[(size_t) object] = 1;
            if (! stack.empty())
                stack.back().expanded += 1;
            return true;
        }

        if (stack.size() >= (size_t) maxDepth)
            return false;

        state[(size_t) object] = inProgress;
        stack.push_back ({ object, refsStart, numRefs, 0, 0, 1 });
        return true;
    }

    // Height of the object graph below the root in nested containers, without recursion: each
    // object is measured once, so shared references cost nothing extra.
    bool measure (std::uint64_t root)
    {
        std::vector<Frame> stack;
        stack.reserve (maxDepth);

        if (! visit (root, stack))
            return false;

        while (! stack.empty())
        {
            auto& frame = stack.back();

            if (frame.next == frame.numRefs)
            {
                const int h = frame.deepestChild + 1;
                const auto count = frame.expanded;
                state[(size_t) frame.object] = done;
                height[(size_t) frame.object] = h;
                expanded[(size_t) frame.object] = count;
                stack.pop_back();

                if (count > maxExpandedObjects)
                    return false;
                if (! stack.empty())
                {
                    stack.back().deepestChild = std::max (stack.back().deepestChild, h);
                    stack.back().expanded += count;
                    if (stack.back().expanded > maxExpandedObjects)
                        return false;
                }
                continue;
            }

            const auto child = readBigEndian (bytes + frame.refsStart + frame.next * refSize, refSize);
            ++frame.next;

            if (child >= numObjects)
                return false;

            switch (state[(size_t) child])
            {
                case inProgress: return false; // a reference cycle
                case done:
                    if ((int) stack.size() + height[(size_t) child] > maxDepth)
                        return false;
                    frame.deepestChild = std::max (frame.deepestChild, height[(size_t) child]);
                    frame.expanded += expanded[(size_t) child];
                    if (frame.expanded > maxExpandedObjects)
                        return false;
                    break;
                default:
                    if (! visit (child, stack))
                        return false;
                    break;
            }
        }

        return true;
    }

    const std::uint8_t* bytes;
    size_t size;
    unsigned offsetSize = 0, refSize = 0;
    std::uint64_t numObjects = 0, tableOffset = 0;
    std::vector<std::uint8_t> state;
    std::vector<int> height;
    std::vector<std::uint64_t> expanded;
};

//==============================================================================
juce::String isoDate (std::int32_t secondsSince2001)
{
    const std::time_t t = (std::time_t) (plistEpochOffset + secondsSince2001);
    std::tm parts {};
    if (gmtime_r (&t, &parts) == nullptr)
        return {};

    char text[32] {};
    std::strftime (text, sizeof (text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Converts a parsed node; false when the node holds something that has no mapping.
bool toVar (plist_t node, int depth, juce::var& out)
{
    if (node == nullptr)
        return false;

    const auto type = plist_get_node_type (node);
    if ((type == PLIST_DICT || type == PLIST_ARRAY) && depth > maxDepth)
        return false;

    switch (type)
    {
        case PLIST_DICT:
        {
            auto object = juce::DynamicObject::Ptr (new juce::DynamicObject());
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter (node, &iter);
            if (iter == nullptr)
                return false;

            bool ok = true;
            for (;;)
            {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item (node, iter, &key, &item);
                if (item == nullptr)
                {
                    std::free (key);
                    break;
                }

                juce::var value;
                const auto keyLength = key != nullptr ? std::strlen (key) : 0;
                ok = key != nullptr && velk::text::isValidUtf8 (key, keyLength) && toVar (item, depth + 1, value);

                if (ok)
                {
                    // An empty key is legal in a property list; the null identifier stands for it.
                    const auto name = keyLength == 0 ? juce::Identifier() : juce::Identifier (juce::String::fromUTF8 (key, (int) keyLength));
                    object->setProperty (name, value);
                }

                std::free (key);
                if (! ok)
                    break;
            }

            std::free (iter);
            if (ok)
                out = juce::var (object.get());
            return ok;
        }

        case PLIST_ARRAY:
        {
            juce::Array<juce::var> items;
            const auto count = plist_array_get_size (node);
            items.ensureStorageAllocated ((int) count);

            for (uint32_t k = 0; k < count; ++k)
            {
                juce::var value;
                if (! toVar (plist_array_get_item (node, k), depth + 1, value))
                    return false;
                items.add (std::move (value));
            }

            out = juce::var (std::move (items));
            return true;
        }

        case PLIST_STRING:
        {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr (node, &length);
            if (text == nullptr)
                return false;
            if (length > (uint64_t) std::numeric_limits<int>::max() || ! velk::text::isValidUtf8 (text, (size_t) length))
                return false;
            out = juce::String::fromUTF8 (text, (int) length);
            return true;
        }

        case PLIST_BOOLEAN:
        {
            uint8_t value = 0;
            plist_get_bool_val (node, &value);
            out = value != 0;
            return true;
        }

        case PLIST_UINT:
        case PLIST_UID:
        {
            // libplist keeps every integer in 64 bits; negative values come back two's complement.
            uint64_t raw = 0;
            if (plist_get_node_type (node) == PLIST_UID)
                plist_get_uid_val (node, &raw);
            else
                plist_get_uint_val (node, &raw);

            const auto value = (juce::int64) raw;
            if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())
                out = (int) value;
            else
                out = value;
            return true;
        }

        case PLIST_REAL:
        {
            double value = 0;
            plist_get_real_val (node, &value);
            out = value;
            return true;
        }

        case PLIST_DATA:
        {
            uint64_t length = 0;
            const char* data = plist_get_data_ptr (node, &length);
            if (data == nullptr && length != 0)
                return false;
            out = juce::MemoryBlock (data, (size_t) length);
            return true;
        }

        case PLIST_DATE:
        {
            int32_t seconds = 0, microseconds = 0;
            plist_get_date_val (node, &seconds, &microseconds);
            out = isoDate (seconds);
            return true;
        }

        case PLIST_KEY:
        case PLIST_NONE:
        default:
            return false;
    }
}

bool isXmlCharacter (juce::juce_wchar c) noexcept
{
    return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c != 0xfffe && c != 0xffff);
}

// Builds a node for a value; nullptr when the value has no property-list form.
plist_t fromVar (const juce::var& value, int depth)
{
    if (value.isBool())
        return plist_new_bool (static_cast<bool> (value) ? 1 : 0);

    if (value.isInt() || value.isInt64())
        return plist_new_uint ((uint64_t) static_cast<juce::int64> (value));

    if (value.isDouble())
        return plist_new_real (static_cast<double> (value));

    if (value.isString())
        return isXmlText (value.toString()) ? plist_new_string (value.toString().toRawUTF8()) : nullptr;

    if (value.isBinaryData())
    {
        const auto* block = value.getBinaryData();
        return plist_new_data (static_cast<const char*> (block->getData()), block->getSize());
    }

    if (const auto* items = value.getArray())
    {
        if (depth > maxDepth)
            return nullptr;

        PlistPtr array (plist_new_array());
        for (const auto& item : *items)
        {
            auto child = fromVar (item, depth + 1);
            if (child == nullptr)
                return nullptr;
            plist_array_append_item (array.get(), child);
        }
        return array.release();
    }

    if (value.isObject() && ! value.isMethod())
    {
        auto* object = value.getDynamicObject();
        if (object == nullptr || depth > maxDepth)
            return nullptr; // also ends reference cycles between objects

        PlistPtr dict (plist_new_dict());
        for (const auto& property : object->getProperties())
        {
            if (! isXmlText (property.name.toString()))
                return nullptr;
            auto child = fromVar (property.value, depth + 1);
            if (child == nullptr)
                return nullptr;
            plist_dict_set_item (dict.get(), property.name.toString().toRawUTF8(), child);
        }
        return dict.release();
    }

    return nullptr; // void, undefined, methods and foreign objects
}
} // namespace

//==============================================================================
juce::var parse (const juce::MemoryBlock& bytes)
{
    const auto size = bytes.getSize();
    if (size == 0 || (juce::int64) size > maxBytes)
        return {};

    const auto* data = static_cast<const char*> (bytes.getData());

    if (plist_is_binary (data, (uint32_t) size))
    {
        if (! BinaryCheck (static_cast<const std::uint8_t*> (bytes.getData()), size).isAcceptable())
            return {};
    }
    else
    {
        const auto depth = xmlNestingDepth (data, size);
        if (depth < 0 || depth > maxDepth)
            return {};
    }

    plist_t root = nullptr;
    plist_from_memory (data, (uint32_t) size, &root);
    PlistPtr owner (root);

    juce::var result;
    if (root == nullptr || ! toVar (root, 1, result))
        return {};
    return result;
}

juce::var read (const juce::File& file)
{
    // Only regular files, opened without waiting: a FIFO or device in place of an Info.plist, also
    // one swapped in after a look at the file, would block the reader or never end.
    juce::MemoryBlock bytes;
    if (! velk::text::readFileBytes (file, bytes, maxBytes))
        return {};

    return parse (bytes);
}

bool writeXml (const juce::File& file, const juce::var& value)
{
    PlistPtr root (fromVar (value, 1));
    if (root == nullptr)
        return false;

    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml (root.get(), &xml, &length);
    if (xml == nullptr)
        return false;

    // Written beside the target and moved over it, so a failed write leaves the old file intact.
    const bool written = velk::text::writeFileBytes (file, xml, length);
    plist_to_xml_free (xml);
    return written;
}
bool isXmlText (const juce::String& text)
{
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        if (! isXmlCharacter (p.getAndAdvance()))
            return false;

    return true;
}

juce::String withoutNonXmlCharacters (const juce::String& text)
{
    if (isXmlText (text))
        return text;

    juce::String kept;

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        if (const auto c = p.getAndAdvance(); isXmlCharacter (c))
            kept += juce::String::charToString (c);

    return kept;
}
} // namespace velk::plist
