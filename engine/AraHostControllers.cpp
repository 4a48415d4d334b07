#include "AraHostControllers.h"

#include "SafeText.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace durovizi
{
namespace
{
// The log's limit. Whenever the file is found larger (when the log opens, and after any line), its
// older part goes so that the newest half stays, from the start of a line: the file never grows far
// beyond the limit, however long the process runs, and a cut happens once per half a limit of lines.
constexpr juce::int64 logSizeLimit = 1024 * 1024;
constexpr juce::int64 logSizeAfterCut = logSizeLimit / 2;

// Cuts a file larger than the limit to its newest logSizeAfterCut bytes, from the first line start
// among them. Only a regular file is read, and the rest replaces it as a whole. A line that another
// wrapper plug-in's log appends between the read and the replacement goes with the old file; such a
// line is rare, and so is the cut.
void keepWithinLimit (const juce::File& file)
{
    const auto in = velk::text::openRegularFile (file);
    if (in == nullptr)
        return;

    const auto size = in->getTotalLength();
    if (size <= logSizeLimit || ! in->setPosition (size - logSizeAfterCut))
        return;

    juce::MemoryBlock tail;
    in->readIntoMemoryBlock (tail, logSizeAfterCut);

    const auto* bytes = static_cast<const char*> (tail.getData());
    const auto* end = bytes + tail.getSize();
    const auto* lineStart = std::find (bytes, end, '\n');
    lineStart = lineStart == end ? end : lineStart + 1;

    velk::text::writeFileBytes (file, lineStart, (std::size_t) (end - lineStart));
}

// The engine log of this copy of the engine code: Library/Logs/Velk/Velk.log in the real home folder
// of the user whose process loaded it. Every line is one append of its own (see appendToRegularFile):
// nothing but a regular file is ever opened there, and lines of other wrapper plug-ins, which have
// logs of their own on the same file, never mix with these. The banner is the framework's logger's.
class EngineLog
{
public:
    EngineLog()
        : file (juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                    .getChildFile ("Library/Logs/Velk/Velk.log"))
    {
        file.getParentDirectory().createDirectory();
        keepWithinLimit (file);

        append ("\r\n**********************************************************\r\n"
                "Velk\r\n"
                "Log started: " + juce::Time::getCurrentTime().toString (true, true) + "\r\n\r\n");
    }

    void append (const juce::String& text)
    {
        const juce::ScopedLock sl (lock);

        juce::int64 size = 0;

        if (velk::text::appendToRegularFile (file, text.toRawUTF8(), text.getNumBytesAsUTF8(), &size)
            && size > logSizeLimit)
            keepWithinLimit (file);
    }

private:
    const juce::File file;
    juce::CriticalSection lock;
};
}

void log (const juce::String& text)
{
    // A function-local static: its initialisation is guarded, so when several threads make the
    // first call at once exactly one creates the log and the others wait for it.
    static EngineLog engineLog;

    // Messages carry names from elsewhere (track names, paths): written out as escapes, their
    // control characters cannot start a line that passes for one of the log's own.
    const auto time = juce::Time::getCurrentTime().toString (false, true, true, true);
    engineLog.append (time + "  " + velk::text::escapeControlCharacters (text) + "\r\n");
}
}

//==================================================================================================
// Audio fingerprint
//==================================================================================================
namespace durovizi
{
namespace
{
constexpr juce::uint64 fingerprintOffsetBasis = 0xcbf29ce484222325ull;
constexpr juce::uint64 fingerprintPrime = 0x100000001b3ull;
constexpr int fingerprintWindowFrames = 4096;

// Readers of files with absurd channel counts or sample sizes come only from damaged or hostile
// headers: they would make the sample buffer enormous (the channel count may even come out negative
// as an int), and the framework's WAV and AIFF readers never advance through frames larger than
// their 5760-byte read block, so reading such a file would hang. A frame of less than one byte makes
// the AIFF reader divide by zero. No real audio comes close to these limits (1024 channels of 32-bit
// samples make 4096-byte frames).
constexpr unsigned int fingerprintMaxChannels = 1024;
constexpr unsigned int fingerprintMaxBitsPerSample = 32;

// 64-bit FNV-1a over a byte stream; multi-byte values go in little-endian order whatever the
// machine's byte order, because the text is stored and must be the same everywhere.
struct Fnv1a64
{
    juce::uint64 value = fingerprintOffsetBasis;

    void addByte (juce::uint8 byte) noexcept
    {
        value ^= byte;
        value *= fingerprintPrime;
    }

    void addLittleEndian (juce::uint64 bits, int numBytes) noexcept
    {
        for (int i = 0; i < numBytes; ++i)
            addByte ((juce::uint8) ((bits >> (8 * i)) & 0xff));
    }

    void addFloat (float sample) noexcept
    {
        juce::uint32 bits;
        static_assert (sizeof (bits) == sizeof (sample), "IEEE 754 single precision expected");
        std::memcpy (&bits, &sample, sizeof (bits));
        addLittleEndian (bits, 4);
    }

    void addDouble (double number) noexcept
    {
        juce::uint64 bits;
        static_assert (sizeof (bits) == sizeof (number), "IEEE 754 double precision expected");
        std::memcpy (&bits, &number, sizeof (bits));
        addLittleEndian (bits, 8);
    }
};

// Lowercase hexadecimal without leading zeros ("0" for zero).
juce::String toLowerHex (juce::uint64 value)
{
    char digits[17];
    int start = 16;
    digits[16] = 0;

    do
    {
        digits[--start] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);

    return juce::String (digits + start);
}
}

std::unique_ptr<juce::AudioFormatReader> createAudioFileReader (const juce::File& file, juce::AudioFormatManager& formats)
{
    // The formats that claim the file's name try it in turn, as the framework's reader for a file
    // does; only the opening differs.
    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
    {
        auto* format = formats.getKnownFormat (i);
        if (! format->canHandleFile (file))
            continue;

        auto stream = velk::text::openRegularFile (file);
        if (stream == nullptr)
            return nullptr;

        if (auto* reader = format->createReaderFor (stream.release(), true))
            return std::unique_ptr<juce::AudioFormatReader> (reader);
    }

    return nullptr;
}

juce::String computeAudioFingerprint (const juce::File& file, juce::AudioFormatManager& formats)
{
    auto reader = createAudioFileReader (file, formats);

    if (reader == nullptr)
        return {};

    const juce::int64 length = reader->lengthInSamples;

    if (length <= 0)
        return {};

    if (reader->numChannels < 1 || reader->numChannels > fingerprintMaxChannels
        || reader->bitsPerSample > fingerprintMaxBitsPerSample
        || reader->numChannels * reader->bitsPerSample < 8)
        return {};

    const auto numChannels = (int) reader->numChannels;

    Fnv1a64 hash;
    hash.addLittleEndian ((juce::uint64) length, 8);
    hash.addLittleEndian ((juce::uint32) numChannels, 4);
    hash.addDouble (reader->sampleRate);

    std::vector<float> samples ((size_t) numChannels * (size_t) fingerprintWindowFrames);
    std::vector<float*> channels ((size_t) numChannels);

    for (int c = 0; c < numChannels; ++c)
        channels[(size_t) c] = samples.data() + (size_t) c * (size_t) fingerprintWindowFrames;

    const auto windowFrames = [length] (juce::int64 first)
    {
        return (int) juce::jmin (length - first, (juce::int64) fingerprintWindowFrames);
    };

    const juce::int64 middle = length / 2;
    const juce::int64 end = juce::jmax (length - fingerprintWindowFrames, (juce::int64) 0);

    const struct { juce::int64 first; int frames; } windows[] = {
        { 0, windowFrames (0) },
        { middle, windowFrames (middle) },
        { end, windowFrames (end) }
    };

    for (const auto& window : windows)
    {
        std::fill (samples.begin(), samples.end(), 0.0f);

        // A failed or short read leaves silence behind: a damaged file still gets a fingerprint.
        (void) reader->read (channels.data(), numChannels, window.first, window.frames);

        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < window.frames; ++i)
                hash.addFloat (channels[(size_t) c][i]);
    }

    reader.reset();

    return toLowerHex (hash.value) + "-" + juce::String (length);
}
}

//==================================================================================================
// ARA host controllers
//==================================================================================================
namespace durovizi
{
bool& AudioThreadStats::insideProcessFlag() noexcept
{
    static thread_local bool inside = false;
    return inside;
}

//==============================================================================
AudioFileSource::AudioFileSource (ARA::Host::DocumentController& dc, const juce::File& f,
                                  juce::AudioFormatManager& fm, const juce::String& fingerprint)
    : file (f), formats (fm), controller (dc)
{
    if (auto reader = createAudioFileReader (f, formats))
    {
        sampleRate = reader->sampleRate;
        lengthInSamples = reader->lengthInSamples;
        numChannels = (int) reader->numChannels;
    }

    if (lengthInSamples <= 0)
        return;

    persistentId = ("src:" + fingerprint).toStdString();
    name = f.getFileName().toStdString();

    // The properties end after the merits-64-bit field: no channel arrangement.
    auto properties = juce::ARAHostModel::AudioSource::getEmptyProperties();
    properties.name = name.c_str();
    properties.persistentID = persistentId.c_str();
    properties.sampleCount = lengthInSamples;
    properties.sampleRate = sampleRate;
    properties.channelCount = numChannels;
    properties.merits64BitSamples = false;

    araSource = std::make_unique<juce::ARAHostModel::AudioSource> (getHostRef(), controller, properties);
    araSource->enableAudioSourceSamplesAccess (true);
}

AudioFileSource::~AudioFileSource()
{
    if (araSource != nullptr)
    {
        juce::ARAEditGuard guard (controller);
        araSource.reset();
    }
}

juce::File AudioFileSource::getFile() const
{
    const juce::ScopedLock sl (lock);
    return file;
}

void AudioFileSource::setFile (const juce::File& f)
{
    const juce::ScopedLock sl (lock);
    file = f;
}

std::unique_ptr<juce::AudioFormatReader> AudioFileSource::createReader() const
{
    return createAudioFileReader (getFile(), formats);
}

//==============================================================================
namespace
{
// A float file can hold NaN or infinity (a damaged file, or one written by a faulty program); no
// mix bus downstream recovers from either, so the plug-in reads silence in their place. Runs on
// whichever thread the plug-in reads from: no allocation, no call out.
void silenceNonFinite (float* samples, ARA::ARASampleCount count) noexcept
{
    for (ARA::ARASampleCount i = 0; i < count; ++i)
        if (! std::isfinite (samples[i]))
            samples[i] = 0.0f;
}
}

AudioAccessController::AudioAccessController (AudioThreadStats* s) : stats (s) {}

AudioAccessController::~AudioAccessController() = default;

ARA::ARAAudioReaderHostRef AudioAccessController::createAudioReaderForSource (ARA::ARAAudioSourceHostRef sourceRef, bool use64BitSamples) noexcept
{
    if (AudioThreadStats::insideProcessFlag() && stats != nullptr)
        stats->opensOnAudioThread.fetch_add (1);

    auto* source = AudioFileSource::fromHostRef (sourceRef);
    auto reader = std::make_unique<Reader>();
    juce::String fileName;

    if (source != nullptr)
    {
        reader->reader = source->createReader();
        reader->sourceChannels = source->numChannels;
        fileName = source->getFile().getFileName();
    }

    reader->use64BitSamples = use64BitSamples;
    log ("El plugin abrio un lector de " + fileName);

    auto* raw = reader.get();
    {
        std::lock_guard<std::mutex> l (readersLock);
        readers.emplace (raw, std::move (reader));
    }
    return reinterpret_cast<ARA::ARAAudioReaderHostRef> (raw);
}

bool AudioAccessController::readAudioSamples (ARA::ARAAudioReaderHostRef readerRef, ARA::ARASamplePosition samplePosition,
                                              ARA::ARASampleCount samplesPerChannel, void* const buffers[]) noexcept
{
    auto* r = reinterpret_cast<Reader*> (readerRef);

    if (r == nullptr || r->reader == nullptr || r->use64BitSamples)
        return false;

    const bool onAudioThread = AudioThreadStats::insideProcessFlag();
    const auto startMs = juce::Time::getMillisecondCounterHiRes();

    // The plug-in's array holds one buffer per channel of the audio source, not of the file: a file
    // replaced since with one of more channels keeps its path and so its source. Only the source's
    // channels are read; channels that the file lacks come back as silence (the framework's reader
    // clears them), and so do source channels beyond the pointer table.
    auto& fileReader = *r->reader;
    const auto channels = juce::jmin (maxChannels, r->sourceChannels);
    float* pointers[maxChannels] = {};

    for (ARA::ARASampleCount done = 0; done < samplesPerChannel;)
    {
        const auto chunk = juce::jmin (samplesPerChannel - done, chunkFrames);

        for (int c = 0; c < channels; ++c)
            pointers[c] = static_cast<float*> (buffers[c]) + done;

        if (channels > 0 && ! fileReader.read (pointers, channels, samplePosition + done, (int) chunk))
            return false;

        for (int c = 0; c < channels; ++c)
            silenceNonFinite (pointers[c], chunk);

        for (int c = channels; c < r->sourceChannels; ++c)
            juce::FloatVectorOperations::clear (static_cast<float*> (buffers[c]) + done, (int) chunk);

        done += chunk;
    }

    if (onAudioThread && stats != nullptr)
    {
        stats->readsOnAudioThread.fetch_add (1);
        const auto elapsed = juce::Time::getMillisecondCounterHiRes() - startMs;
        auto worst = stats->worstReadMs.load();
        while (elapsed > worst && ! stats->worstReadMs.compare_exchange_weak (worst, elapsed)) {}
    }

    return true;
}

void AudioAccessController::destroyAudioReader (ARA::ARAAudioReaderHostRef readerRef) noexcept
{
    std::unique_ptr<Reader> doomed;
    {
        std::lock_guard<std::mutex> l (readersLock);
        auto it = readers.find (reinterpret_cast<Reader*> (readerRef));
        if (it == readers.end())
            return;
        doomed = std::move (it->second);
        readers.erase (it);
    }
}

//==============================================================================
ARA::ARASize ArchivingController::getArchiveSize (ARA::ARAArchiveReaderHostRef reader) noexcept
{
    auto* block = reinterpret_cast<juce::MemoryBlock*> (reader);
    return block != nullptr ? block->getSize() : 0;
}

bool ArchivingController::readBytesFromArchive (ARA::ARAArchiveReaderHostRef reader, ARA::ARASize position, ARA::ARASize length,
                                                ARA::ARAByte buffer[]) noexcept
{
    auto* block = reinterpret_cast<juce::MemoryBlock*> (reader);

    // Written so that a huge position or length cannot wrap around the bound.
    if (block == nullptr || position > block->getSize() || length > block->getSize() - position)
        return false;

    if (length > 0)
        std::memcpy (buffer, static_cast<const char*> (block->getData()) + position, length);
    return true;
}

bool ArchivingController::writeBytesToArchive (ARA::ARAArchiveWriterHostRef writer, ARA::ARASize position, ARA::ARASize length,
                                               const ARA::ARAByte buffer[]) noexcept
{
    auto* stream = reinterpret_cast<juce::OutputStream*> (writer);

    if (stream == nullptr || ! stream->setPosition ((juce::int64) position))
        return false;

    return stream->write (buffer, length);
}

ARA::ARAPersistentID ArchivingController::getDocumentArchiveID (ARA::ARAArchiveReaderHostRef) noexcept
{
    return restoreArchiveId.c_str();
}

//==============================================================================
ContentAccessController::ContentAccessController (std::function<MusicalInfo()> f) : musicalInfo (std::move (f)) {}

bool ContentAccessController::isMusicalContextContentAvailable (ARA::ARAMusicalContextHostRef, ARA::ARAContentType type) noexcept
{
    return type == ARA::kARAContentTypeTempoEntries || type == ARA::kARAContentTypeBarSignatures;
}

ARA::ARAContentGrade ContentAccessController::getMusicalContextContentGrade (ARA::ARAMusicalContextHostRef, ARA::ARAContentType) noexcept
{
    return ARA::kARAContentGradeAdjusted;
}

ARA::ARAContentReaderHostRef ContentAccessController::createMusicalContextContentReader (ARA::ARAMusicalContextHostRef,
                                                                                        ARA::ARAContentType type,
                                                                                        const ARA::ARAContentTimeRange*) noexcept
{
    auto* reader = new MusicalContextReader();
    reader->type = type;
    reader->info = musicalInfo != nullptr ? musicalInfo() : MusicalInfo();
    reader->tempoEntries[0] = { 0.0, 0.0 };
    reader->tempoEntries[1] = { 60.0 / juce::jmax (reader->info.tempo, 1.0), 1.0 };
    reader->barSignature = { reader->info.numerator, reader->info.denominator, 0.0 };
    return reinterpret_cast<ARA::ARAContentReaderHostRef> (reader);
}

bool ContentAccessController::isAudioSourceContentAvailable (ARA::ARAAudioSourceHostRef, ARA::ARAContentType) noexcept
{
    return false;
}

ARA::ARAContentGrade ContentAccessController::getAudioSourceContentGrade (ARA::ARAAudioSourceHostRef, ARA::ARAContentType) noexcept
{
    return ARA::kARAContentGradeInitial;
}

ARA::ARAContentReaderHostRef ContentAccessController::createAudioSourceContentReader (ARA::ARAAudioSourceHostRef, ARA::ARAContentType,
                                                                                     const ARA::ARAContentTimeRange*) noexcept
{
    return nullptr;
}

ARA::ARAInt32 ContentAccessController::getContentReaderEventCount (ARA::ARAContentReaderHostRef ref) noexcept
{
    auto* reader = reinterpret_cast<MusicalContextReader*> (ref);
    if (reader == nullptr)
        return 0;
    if (reader->type == ARA::kARAContentTypeTempoEntries)
        return 2;
    if (reader->type == ARA::kARAContentTypeBarSignatures)
        return 1;
    return 0;
}

const void* ContentAccessController::getContentReaderDataForEvent (ARA::ARAContentReaderHostRef ref, ARA::ARAInt32 index) noexcept
{
    auto* reader = reinterpret_cast<MusicalContextReader*> (ref);
    if (reader == nullptr)
        return nullptr;
    if (reader->type == ARA::kARAContentTypeTempoEntries)
        return &reader->tempoEntries[index > 0 ? 1 : 0];
    if (reader->type == ARA::kARAContentTypeBarSignatures)
        return &reader->barSignature;
    return nullptr;
}

void ContentAccessController::destroyContentReader (ARA::ARAContentReaderHostRef ref) noexcept
{
    delete reinterpret_cast<MusicalContextReader*> (ref);
}

//==============================================================================
void ModelUpdateController::notifyAudioSourceAnalysisProgress (ARA::ARAAudioSourceHostRef, ARA::ARAAnalysisProgressState state, float) noexcept
{
    if (state == ARA::kARAAnalysisProgressCompleted)
    {
        log ("El plugin termino de analizar el audio");
        if (onAnalysisCompleted != nullptr)
            onAnalysisCompleted();
    }
    else if (state == ARA::kARAAnalysisProgressStarted)
    {
        log ("El plugin empezo a analizar el audio");
    }
}

void ModelUpdateController::notifyAudioSourceContentChanged (ARA::ARAAudioSourceHostRef, const ARA::ARAContentTimeRange*, ARA::ContentUpdateScopes) noexcept
{
    if (onContentChanged != nullptr)
        onContentChanged();
}

void ModelUpdateController::notifyAudioModificationContentChanged (ARA::ARAAudioModificationHostRef, const ARA::ARAContentTimeRange*, ARA::ContentUpdateScopes) noexcept
{
    if (onContentChanged != nullptr)
        onContentChanged();
}

void ModelUpdateController::notifyDocumentDataChanged() noexcept
{
    if (onDocumentDataChanged != nullptr)
        onDocumentDataChanged();
}
}
