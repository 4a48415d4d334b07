#include "PlistTestUtil.h"
#include "PropertyList.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using velk::test::canonical;
using velk::test::dict;
using velk::test::pythonCanonical;
using velk::test::runPython;

juce::MemoryBlock bytesOf (const juce::String& text)
{
    return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

// One value of every kind, with non-ASCII text, markup characters and keys out of sorted order.
juce::var everyKind()
{
    juce::MemoryBlock allBytes;
    for (int b = 0; b < 256; ++b)
        allBytes.append (&b, 1);

    juce::Array<juce::var> mixed { juce::var ("a"), juce::var (1), juce::var (true), juce::var (juce::Array<juce::var>()) };

    return dict ({ { "zeta", juce::String::fromUTF8 ("Ærøskøbing \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb8") },
                   { "alpha", "<tag> & \"quotes\" 'apos' ]]>" },
                   { "empty", "" },
                   { "small", 42 },
                   { "negative", -7 },
                   { "intMax", std::numeric_limits<int>::max() },
                   { "big", (juce::int64) 1 << 40 },
                   { "int64Min", std::numeric_limits<juce::int64>::min() },
                   { "int64Max", std::numeric_limits<juce::int64>::max() },
                   { "tenth", 0.1 },
                   { "huge", 1.0e300 },
                   { "negReal", -2.5 },
                   { "integralReal", 3.0 },
                   { "yes", true },
                   { "no", false },
                   { "bytes", juce::var (allBytes) },
                   { "noBytes", juce::var (juce::MemoryBlock()) },
                   { "list", juce::var (mixed) },
                   { "nested", dict ({ { "type", "aufx" }, { "version", 65536 }, { "tags", juce::Array<juce::var> { "ARA", "Effects" } } }) },
                   { "emptyDict", dict ({}) } });
}

// Whether every string and key in the value is text that XML can carry.
bool holdsOnlyXmlText (const juce::var& value)
{
    if (value.isString())
        return velk::plist::isXmlText (value.toString());

    if (const auto* items = value.getArray())
        return std::all_of (items->begin(), items->end(), holdsOnlyXmlText);

    if (auto* object = value.getDynamicObject())
        for (const auto& property : object->getProperties())
            if (! velk::plist::isXmlText (property.name.toString()) || ! holdsOnlyXmlText (property.value))
                return false;

    return true;
}

class PropertyListTest : public ::testing::Test
{
protected:
    velk::test::TempFolder folder;
};

TEST_F (PropertyListTest, WrittenXmlReadsBackWithPythonAndWithUsKeepingTypesAndOrder)
{
    const auto file = folder / "Info.plist";
    const auto value = everyKind();
    ASSERT_TRUE (velk::plist::writeXml (file, value));

    EXPECT_TRUE (file.loadFileAsString().startsWith ("<?xml")) << "written as XML";

    const auto python = runPython (juce::String (pythonCanonical) + R"PY(
import sys
with open(sys.argv[1], 'rb') as f:
    print(canon(plistlib.load(f)), end='')
)PY", { file.getFullPathName() });
    ASSERT_TRUE (python.started);
    ASSERT_EQ (python.exitCode, 0) << python.output;
    EXPECT_EQ (python.output, canonical (value));

    const auto back = velk::plist::read (file);
    EXPECT_EQ (canonical (back), canonical (value));

    // Integers that fit an int come back as int, larger ones as int64; reals stay reals even when
    // integral; data stays data.
    auto* object = back.getDynamicObject();
    ASSERT_NE (object, nullptr);
    EXPECT_TRUE (object->getProperty ("small").isInt());
    EXPECT_TRUE (object->getProperty ("big").isInt64());
    EXPECT_TRUE (object->getProperty ("integralReal").isDouble());
    EXPECT_TRUE (object->getProperty ("bytes").isBinaryData());
    EXPECT_TRUE (object->getProperty ("yes").isBool());
}

TEST_F (PropertyListTest, XmlAndBinaryWrittenByPythonReadWithAllTypes)
{
    for (const auto* format : { "FMT_XML", "FMT_BINARY" })
    {
        SCOPED_TRACE (format);
        const auto file = folder / (juce::String (format) + ".plist");

        // Python writes the file and prints its own reading of it.
        const auto python = runPython (juce::String (pythonCanonical) + R"PY(
import sys
value = {
    'zeta': '\u00c6r\u00f8sk\u00f8bing \u2014 \u65e5\u672c \U0001F3B8',
    'alpha': '<tag> & "q"',
    'empty': '',
    'ints': [0, 1, 255, 256, 65535, 65536, 2**31 - 1, 2**31, -1, -2**31, -2**63, 2**63 - 1],
    'reals': [0.0, -0.0, 0.1, 1e300, -2.5, 3.0],
    'bools': [True, False],
    'data': bytes(range(256)),
    'noData': b'',
    'when': datetime.datetime(2024, 2, 29, 13, 45, 7),
    'nested': {'b': {'c': [[], {}]}, 'a': 1},
    'AudioComponents': [{'type': 'aufx', 'version': 65536, 'tags': ['ARA']}],
}
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(value, f, fmt=getattr(plistlib, sys.argv[2]), sort_keys=False)
with open(sys.argv[1], 'rb') as f:
    print(canon(plistlib.load(f)), end='')
)PY", { file.getFullPathName(), format });
        ASSERT_TRUE (python.started);
        ASSERT_EQ (python.exitCode, 0) << python.output;

        const auto value = velk::plist::read (file);
        ASSERT_TRUE (value.isObject());

        // Dates come back as ISO 8601 strings; everything else matches Python's reading exactly.
        const auto expected = python.output.replace ("T2024-02-29T13:45:07Z", "S" + juce::String::toHexString ("2024-02-29T13:45:07Z", 20, 0));
        EXPECT_EQ (canonical (value), expected);
        EXPECT_EQ (value["when"].toString(), "2024-02-29T13:45:07Z");
    }
}

TEST_F (PropertyListTest, RootsOtherThanDictionariesAreValues)
{
    const struct { const char* xml; const char* expected; } cases[] = {
        { "<plist version=\"1.0\"><array><integer>1</integer></array></plist>", "A[I1]" },
        { "<plist version=\"1.0\"><string>x</string></plist>", "S78" },
        { "<plist version=\"1.0\"><true/></plist>", "B1" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (canonical (velk::plist::parse (bytesOf (c.xml))), c.expected) << c.xml;
}

// A binary property list whose root is `depth` arrays nested in one another, the innermost empty;
// built by hand because no writer we have goes that deep.
juce::MemoryBlock nestedBinary (int depth, bool cycle = false)
{
    std::vector<unsigned char> out { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
    std::vector<juce::uint32> offsets;

    const auto appendBigEndian = [&] (juce::uint64 v, int width)
    {
        for (int k = width - 1; k >= 0; --k)
            out.push_back ((unsigned char) (v >> (8 * k)));
    };

    for (int i = 0; i < depth; ++i)
    {
        offsets.push_back ((juce::uint32) out.size());
        const bool innermost = i == depth - 1;
        if (innermost && ! cycle)
        {
            appendBigEndian (0xA0, 1);
        }
        else
        {
            appendBigEndian (0xA1, 1);
            appendBigEndian (innermost ? 0 : (juce::uint64) i + 1, 4); // the cycle points back at the root
        }
    }

    const auto tableOffset = out.size();
    for (auto offset : offsets)
        appendBigEndian (offset, 4);

    appendBigEndian (0, 6);
    appendBigEndian (4, 1); // offset size
    appendBigEndian (4, 1); // reference size
    appendBigEndian ((juce::uint64) depth, 8);
    appendBigEndian (0, 8);
    appendBigEndian (tableOffset, 8);
    return juce::MemoryBlock (out.data(), out.size());
}

juce::MemoryBlock nestedXml (int depth, const std::string& between = {})
{
    std::string text ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">");
    for (int i = 0; i < depth; ++i)
        text += "<array>" + between;
    for (int i = 0; i < depth; ++i)
        text += "</array>";
    text += "</plist>";
    return juce::MemoryBlock (text.data(), text.size());
}

TEST_F (PropertyListTest, NestingIsBoundedAtSixtyFourLevels)
{
    // Up to 64 nested containers read in both formats; one more is refused whole.
    EXPECT_TRUE (velk::plist::parse ((nestedXml (64))).isArray());
    EXPECT_TRUE (velk::plist::parse (nestedBinary (64)).isArray());
    EXPECT_TRUE (velk::plist::parse ((nestedXml (65))).isVoid());
    EXPECT_TRUE (velk::plist::parse (nestedBinary (65)).isVoid());

    // Far deeper input would overflow libplist's recursive parser and free; it is refused up front.
    EXPECT_TRUE (velk::plist::parse ((nestedXml (300000))).isVoid());
    EXPECT_TRUE (velk::plist::parse (nestedBinary (300000)).isVoid());

    // Markup that libplist skips cannot hide closing tags from the depth count.
    EXPECT_TRUE (velk::plist::parse ((nestedXml (300000, "<!-- </array> -->"))).isVoid());
    EXPECT_TRUE (velk::plist::parse ((nestedXml (300000, "<!DOCTYPE x [ </array> ]>"))).isVoid());

    // A reference cycle is not a property list.
    EXPECT_TRUE (velk::plist::parse (nestedBinary (3, true)).isVoid());

    // Writing stops at the same depth, which also ends cyclic values.
    juce::var deep = juce::Array<juce::var>();
    for (int i = 1; i < 64; ++i)
        deep = juce::Array<juce::var> { deep };
    EXPECT_TRUE (velk::plist::writeXml (folder / "deep64.plist", deep));
    EXPECT_TRUE (velk::plist::read (folder / "deep64.plist").isArray());
    EXPECT_FALSE (velk::plist::writeXml (folder / "deep65.plist", juce::Array<juce::var> { deep }));

    juce::DynamicObject::Ptr loop (new juce::DynamicObject());
    loop->setProperty ("self", juce::var (loop.get()));
    EXPECT_FALSE (velk::plist::writeXml (folder / "loop.plist", juce::var (loop.get())));
    loop->clear(); // break the reference cycle so the object is freed
}

TEST_F (PropertyListTest, SharedBinaryReferencesAreMeasuredOnce)
{
    // 60 levels of arrays whose two elements are the same next array: 2^60 paths, 61 objects.
    constexpr int levels = 60;
    juce::MemoryBlock out;
    out.append ("bplist00", 8);
    std::vector<juce::uint32> offsets;
    for (int i = 0; i < levels; ++i)
    {
        offsets.push_back ((juce::uint32) out.getSize());
        const unsigned char object[] = { 0xA2, (unsigned char) (i + 1), (unsigned char) (i + 1) };
        out.append (object, sizeof (object));
    }
    offsets.push_back ((juce::uint32) out.getSize());
    const unsigned char leaf[] = { 0x10, 0x07 };
    out.append (leaf, sizeof (leaf));

    const auto tableOffset = (unsigned char) out.getSize();
    for (auto offset : offsets)
    {
        const auto byte = (unsigned char) offset;
        out.append (&byte, 1);
    }
    const unsigned char trailer[32] = { 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, (unsigned char) (levels + 1),
                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, tableOffset };
    out.append (trailer, sizeof (trailer));

    // Refused or read, it must come back at once; the check must not walk every path.
    const auto value = velk::plist::parse (out);
    EXPECT_TRUE (value.isVoid() || value.isArray());
}

TEST_F (PropertyListTest, BadInputGivesVoid)
{
    const auto valid = folder / "valid.plist";
    ASSERT_TRUE (velk::plist::writeXml (valid, everyKind()));
    const auto xml = valid.loadFileAsString();

    const struct { const char* what; juce::String text; } cases[] = {
        { "empty", "" },
        { "plain text", "hello, world" },
        { "truncated XML", xml.substring (0, xml.length() / 2) },
        { "XML cut inside a tag", xml.upToLastOccurrenceOf ("<key>", false, false) + "<ke" },
        { "HTML", "<html><body>no</body></html>" },
        { "unknown element", "<plist version=\"1.0\"><thing/></plist>" },
        { "empty plist element", "<plist version=\"1.0\"></plist>" },
        { "mismatched tags", "<plist version=\"1.0\"><dict><key>a</key><string>b</dict></string></plist>" },
        { "bad entity", "<plist version=\"1.0\"><string>&bogus;</string></plist>" },
        { "unclosed comment", "<plist version=\"1.0\"><!-- <string>x</string></plist>" },
        { "binary magic then garbage", "bplist00garbagegarbagegarbagegarbagegarbagegarbage" },
    };
    for (const auto& c : cases)
        EXPECT_TRUE (velk::plist::parse (bytesOf (c.text)).isVoid()) << c.what;

    // Invalid UTF-8 in a string is not passed on as text.
    const unsigned char badUtf8[] = "<plist version=\"1.0\"><string>\xff\xfe</string></plist>";
    EXPECT_TRUE (velk::plist::parse (juce::MemoryBlock (badUtf8, sizeof (badUtf8) - 1)).isVoid());

    // Binary input cut short or with its trailer damaged.
    const auto binary = folder / "binary.plist";
    ASSERT_EQ (runPython ("import plistlib,sys\nopen(sys.argv[1],'wb').write(plistlib.dumps({'a':[1,2,'x'],'b':{'c':True}},fmt=plistlib.FMT_BINARY))",
                          { binary.getFullPathName() }).exitCode, 0);
    juce::MemoryBlock bin;
    ASSERT_TRUE (binary.loadFileAsData (bin));
    ASSERT_TRUE (velk::plist::parse (bin).isObject());
    for (size_t cut = 1; cut < bin.getSize(); ++cut)
        EXPECT_TRUE (velk::plist::parse (juce::MemoryBlock (bin.getData(), cut)).isVoid()) << "binary cut at " << cut;

    // Files that are missing or not regular files; a FIFO must not block the reader.
    EXPECT_TRUE (velk::plist::read (folder / "missing.plist").isVoid());
    EXPECT_TRUE (velk::plist::read (folder.get()).isVoid());
    EXPECT_TRUE (velk::plist::read (juce::File ("/dev/zero")).isVoid());
    const auto fifo = folder / "fifo.plist";
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    EXPECT_TRUE (velk::plist::read (fifo).isVoid());
}

// An Info.plist that turns into a FIFO between any look at it and its opening (a folder that another
// process changes while a scan reads it) never blocks the reader. A second thread keeps putting the
// list and a FIFO in turn in the file's place, each with one atomic rename, and offers a list of its
// own to any reader that waits on the FIFO: a reader that opened the FIFO gets that list instead of
// blocking, so a read that ever took the FIFO for the file shows as a value, never as a hang.
TEST_F (PropertyListTest, AFifoSwappedInForTheFileIsNeverReadAndNeverBlocks)
{
    const auto target = folder / "Info.plist";
    const auto file = folder / "file.plist";
    const auto fifo = folder / "fifo";
    ASSERT_TRUE (velk::plist::writeXml (file, dict ({ { "from", "file" } })));
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_EQ (::link (file.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()), 0);

    const auto fromFifo = folder / "offered.plist";
    ASSERT_TRUE (velk::plist::writeXml (fromFifo, dict ({ { "from", "fifo" } })));
    const auto offered = fromFifo.loadFileAsString().toStdString();

    std::atomic<bool> done { false };
    std::thread swapper ([&]
    {
        // A reader may close the FIFO before the offer is written: the write then fails with EPIPE,
        // and its signal stays pending on this thread, which ends without taking it.
        sigset_t pipe;
        sigemptyset (&pipe);
        sigaddset (&pipe, SIGPIPE);
        pthread_sigmask (SIG_BLOCK, &pipe, nullptr);

        const auto next = (folder / "next").getFullPathName();
        for (unsigned turn = 0; ! done.load(); ++turn)
        {
            const auto& in = (turn % 2 == 0) ? fifo : file;
            if (::link (in.getFullPathName().toRawUTF8(), next.toRawUTF8()) == 0)
                ::rename (next.toRawUTF8(), target.getFullPathName().toRawUTF8());

            const int writer = ::open (fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
            {
                [[maybe_unused]] const auto written = ::write (writer, offered.data(), offered.size());
                ::close (writer);
            }
        }
    });

    int readFromFile = 0, readFromFifo = 0;
    for (int i = 0; i < 60000; ++i)
    {
        const auto from = velk::plist::read (target).getProperty ("from", {}).toString();
        readFromFile += from == "file" ? 1 : 0;
        readFromFifo += from == "fifo" ? 1 : 0;
    }

    done = true;
    swapper.join();
    EXPECT_EQ (readFromFifo, 0) << "a FIFO in the file's place was opened and read";
    EXPECT_GT (readFromFile, 0);
}

TEST_F (PropertyListTest, RandomMutationsOfValidListsNeverCrashAndReadValuesWriteBack)
{
    // Seeds: our XML, Python's XML and Python's binary form of the same values.
    const auto ours = folder / "ours.plist";
    ASSERT_TRUE (velk::plist::writeXml (ours, everyKind()));
    const auto script = R"PY(
import plistlib, sys, datetime
value = {'s': 'text \u00e9', 'i': [0, -1, 300, 2**40], 'r': 0.5, 'b': [True, False], 'd': b'\x00\x01\xff',
         't': datetime.datetime(2020, 1, 1), 'n': {'x': {'y': []}}}
open(sys.argv[1], 'wb').write(plistlib.dumps(value, fmt=plistlib.FMT_XML, sort_keys=False))
open(sys.argv[2], 'wb').write(plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False))
)PY";
    ASSERT_EQ (runPython (script, { (folder / "py.xml").getFullPathName(), (folder / "py.bin").getFullPathName() }).exitCode, 0);

    std::vector<juce::MemoryBlock> seeds;
    for (const auto& file : { ours, folder / "py.xml", folder / "py.bin" })
    {
        juce::MemoryBlock block;
        ASSERT_TRUE (file.loadFileAsData (block));
        ASSERT_FALSE (velk::plist::parse (block).isVoid());
        seeds.push_back (block);
    }

    juce::Random random (20261213);
    int readable = 0;
    const auto rewritten = folder / "rewritten.plist";

    for (int round = 0; round < 6000; ++round)
    {
        auto bytes = seeds[(size_t) round % seeds.size()];
        const int mutations = 1 + random.nextInt (4);

        for (int m = 0; m < mutations && bytes.getSize() > 1; ++m)
        {
            auto* data = static_cast<unsigned char*> (bytes.getData());
            const auto size = (int) bytes.getSize();
            const auto at = random.nextInt (size);

            switch (random.nextInt (5))
            {
                case 0: data[at] ^= (unsigned char) (1 << random.nextInt (8)); break;
                case 1: data[at] = (unsigned char) random.nextInt (256); break;
                case 2: bytes.removeSection ((size_t) at, (size_t) random.nextInt (std::min (16, size - at)) + 1); break;
                case 3: bytes.setSize ((size_t) at, false); break;
                default:
                {
                    // Repeat a chunk: grows structures and duplicates tags.
                    const auto length = random.nextInt (std::min (64, size - at)) + 1;
                    juce::MemoryBlock chunk (data + at, (size_t) length);
                    bytes.insert (chunk.getData(), chunk.getSize(), (size_t) random.nextInt (size));
                    break;
                }
            }
        }

        const auto value = velk::plist::parse (bytes);
        if (value.isVoid())
            continue;

        // Whatever is read can be written back and reads back the same, unless it holds text that
        // XML cannot carry (a binary list can): that is refused.
        ++readable;
        const bool xmlText = holdsOnlyXmlText (value);
        ASSERT_EQ (velk::plist::writeXml (rewritten, value), xmlText) << "round " << round;
        if (! xmlText)
            continue;
        const auto back = velk::plist::read (rewritten);
        const auto before = canonical (value), after = canonical (back);
        if (before != after && before.contains ("R7ff")) // NaN payloads need not survive text
            continue;
        ASSERT_EQ (after, before) << "round " << round;
    }

    EXPECT_GT (readable, 0) << "some mutations keep the list readable, so the write-back path ran";
}

TEST_F (PropertyListTest, WriteFailuresLeaveTheOldFileIntact)
{
    const auto file = folder / "Info.plist";
    ASSERT_TRUE (velk::plist::writeXml (file, dict ({ { "CFBundleIdentifier", "com.example.keep" } })));
    const auto before = file.loadFileAsString();

    juce::var method (juce::var::NativeFunction ([] (const juce::var::NativeFunctionArgs&) { return juce::var(); }));
    const struct { const char* what; juce::var value; } unrepresentable[] = {
        { "void", juce::var() },
        { "undefined", juce::var::undefined() },
        { "method", method },
        { "void inside a dictionary", dict ({ { "a", juce::var() } }) },
        { "method inside an array", juce::Array<juce::var> { 1, method } },
    };
    for (const auto& c : unrepresentable)
    {
        EXPECT_FALSE (velk::plist::writeXml (file, c.value)) << c.what;
        EXPECT_EQ (file.loadFileAsString(), before) << c.what;
    }

    EXPECT_FALSE (velk::plist::writeXml (folder / "no/such/folder/Info.plist", dict ({ { "a", 1 } })));

    // A successful write replaces the whole file.
    ASSERT_TRUE (velk::plist::writeXml (file, dict ({ { "b", 2 } })));
    EXPECT_EQ (canonical (velk::plist::read (file)), canonical (dict ({ { "b", 2 } })));
}

// What XML 1.0 cannot carry is never written, as a value or as a key: standard readers reject it
// even as a character reference. Tab, line feed and carriage return are text.
TEST_F (PropertyListTest, TextThatXmlCannotCarryIsNeverWritten)
{
    const struct { const char* utf8; bool xml; const char* kept; } cases[] = {
        { "tab\tline\ncr\r", true, "tab\tline\ncr\r" },
        { "bell\x07", false, "bell" },
        { "esc\x1b[0m", false, "esc[0m" },
        { "vt\x0b ff\x0c", false, "vt ff" },
        { "nonchar \xef\xbf\xbe\xef\xbf\xbf", false, "nonchar " },
        { "bmp end \xef\xbf\xbd \xf0\x9f\x8e\xb5", true, "bmp end \xef\xbf\xbd \xf0\x9f\x8e\xb5" },
    };

    juce::StringArray files;

    for (const auto& c : cases)
    {
        const auto text = juce::String (juce::CharPointer_UTF8 (c.utf8));
        EXPECT_EQ (velk::plist::isXmlText (text), c.xml) << c.utf8;
        EXPECT_EQ (velk::plist::withoutNonXmlCharacters (text), juce::String (juce::CharPointer_UTF8 (c.kept))) << c.utf8;

        auto* keyed = new juce::DynamicObject();
        keyed->setProperty (juce::Identifier (text), 1);
        const juce::var values[] = { dict ({ { "value", text } }),
                                     dict ({ { "list", juce::Array<juce::var> { text } } }),
                                     juce::var (keyed) };

        for (const auto& value : values)
        {
            const auto file = folder.get().getChildFile ("list" + juce::String (files.size()) + ".plist");
            files.add (file.getFullPathName());
            ASSERT_TRUE (velk::plist::writeXml (file, dict ({ { "old", "kept" } })));
            EXPECT_EQ (velk::plist::writeXml (file, value), c.xml) << c.utf8;
            EXPECT_EQ (velk::plist::read (file).hasProperty ("old"), ! c.xml) << c.utf8;
        }
    }

    // Whatever was written, Python's reader reads.
    const auto python = runPython ("import plistlib, sys\nfor name in sys.argv[1:]:\n    plistlib.load(open(name, 'rb'))", files);
    EXPECT_EQ (python.exitCode, 0) << python.output;
}
} // namespace
