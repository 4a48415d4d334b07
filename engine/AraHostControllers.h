#pragma once

#include <juce_core/juce_core.h>
#include <juce_audio_formats/juce_audio_formats.h>

namespace durovizi
{
// Appends one line to the engine log, Library/Logs/Velk/Velk.log in the user's home folder. Callable
// from any thread; the first call creates the logger. Not for the audio thread: every line opens,
// appends to and closes the file.
void log (const juce::String& text);
}

//==================================================================================================
// Audio fingerprint
//==================================================================================================
namespace durovizi
{
// The content identity of an audio file, independent of its path: a 64-bit FNV-1a hash of the
// file's length, channel count and sample rate and of three windows of at most 4096 frames (start,
// middle, end), in lowercase hexadecimal, then "-" and the length in sample frames. Stored with Live
// sets as part of ARA persistent ids, so the text must never change for a given file. Returns the
// empty text when the file cannot be read or holds no samples. Reads a bounded part of the file
// whatever its length; keeps nothing between calls; not for the audio thread.
juce::String computeAudioFingerprint (const juce::File& file, juce::AudioFormatManager& formats);
}

//==================================================================================================
// ARA host controllers
//==================================================================================================
#include "AraHost.h"
#include "MusicalInfo.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace durovizi
{
// Counters of what the hosted plug-in does on the engine's audio thread, one set per shared document.
struct AudioThreadStats
{
    std::atomic<int> readsOnAudioThread { 0 };   // successful reads; never reset
    std::atomic<int> opensOnAudioThread { 0 };   // audio readers created; never reset
    std::atomic<double> worstReadMs { 0.0 };     // since the document's last statistics line

    // True on a thread while the engine processes audio on it (AraSlot::process sets it), so a
    // controller call that sees it was made by the plug-in inside the host's audio callback.
    static bool& insideProcessFlag() noexcept;
};

// The host object behind one shared ARA audio source: an audio file, read as 32-bit floats. The
// file may move (the same content turns up at another path); name and persistent id stay.
class AudioFileSource
{
public:
    AudioFileSource (velk::ara::host::DocumentController&, const juce::File&, juce::AudioFormatManager&, const juce::String& fingerprint);
    ~AudioFileSource();
    AudioFileSource (const AudioFileSource&) = delete;
    AudioFileSource& operator= (const AudioFileSource&) = delete;

    juce::File getFile() const;
    void setFile (const juce::File&);
    // A reader of the current file, or null when it cannot be opened.
    std::unique_ptr<juce::AudioFormatReader> createReader() const;

    velk::ara::AudioSourceHostRef getHostRef() noexcept { return reinterpret_cast<velk::ara::AudioSourceHostRef> (this); }
    static AudioFileSource* fromHostRef (velk::ara::AudioSourceHostRef ref) noexcept { return reinterpret_cast<AudioFileSource*> (ref); }

private:
    juce::CriticalSection lock;
    juce::File file;
    juce::AudioFormatManager& formats;

public:
    double sampleRate = 0;
    juce::int64 lengthInSamples = 0;
    int numChannels = 0;
    std::string persistentId;
    std::string name;
    std::unique_ptr<velk::ara::host::AudioSource> araSource;

private:
    velk::ara::host::DocumentController& controller;   // for the edit that destroys araSource
};

class AudioAccessController final : public velk::ara::AudioAccessControllerInterface
{
public:
    explicit AudioAccessController (AudioThreadStats* stats);
    ~AudioAccessController() override;

    velk::ara::AudioReaderHostRef createAudioReaderForSource (velk::ara::AudioSourceHostRef, bool use64BitSamples) override;
    bool readAudioSamples (velk::ara::AudioReaderHostRef, int64_t samplePosition, int64_t samplesPerChannel, void* const* buffers) override;
    void destroyAudioReader (velk::ara::AudioReaderHostRef) override;

    struct Reader
    {
        std::unique_ptr<juce::AudioFormatReader> reader;
        bool use64BitSamples = false;
        // The channel count that the plug-in was told for the audio source, and so the number of
        // buffers it passes to every read; the file may since have been replaced with another layout.
        int sourceChannels = 0;
    };

    static constexpr int64_t chunkFrames = 1048576;
    static constexpr int maxChannels = 64;

private:
    AudioThreadStats* stats;
    std::mutex readersLock;
    std::map<Reader*, std::unique_ptr<Reader>> readers;
};

class ArchivingController final : public velk::ara::ArchivingControllerInterface
{
public:
    size_t getArchiveSize (velk::ara::ArchiveReaderHostRef) override;
    bool readBytesFromArchive (velk::ara::ArchiveReaderHostRef, size_t position, size_t length, uint8_t* buffer) override;
    bool writeBytesToArchive (velk::ara::ArchiveWriterHostRef, size_t position, size_t length, const uint8_t* buffer) override;
    void notifyDocumentArchivingProgress (float) override {}
    void notifyDocumentUnarchivingProgress (float) override {}
    const char* getDocumentArchiveID (velk::ara::ArchiveReaderHostRef) override;

    // Archive readers are memory blocks, writers output streams.
    static velk::ara::ArchiveReaderHostRef readerRef (juce::MemoryBlock& block) noexcept { return reinterpret_cast<velk::ara::ArchiveReaderHostRef> (&block); }
    static velk::ara::ArchiveWriterHostRef writerRef (juce::OutputStream& stream) noexcept { return reinterpret_cast<velk::ara::ArchiveWriterHostRef> (&stream); }

    // The document archive id reported to the plug-in at the next restore; a slot sets it first.
    std::string restoreArchiveId;
};

// A content reader of the musical context: a snapshot of the musical info at its creation.
struct MusicalContextReader
{
    velk::ara::ContentType type = 0;
    MusicalInfo info;
    velk::ara::TempoEntry tempoEntries[2];
    velk::ara::BarSignature barSignature;
};

class ContentAccessController final : public velk::ara::ContentAccessControllerInterface
{
public:
    explicit ContentAccessController (std::function<MusicalInfo()> musicalInfo);

    bool isMusicalContextContentAvailable (velk::ara::MusicalContextHostRef, velk::ara::ContentType) override;
    velk::ara::ContentGrade getMusicalContextContentGrade (velk::ara::MusicalContextHostRef, velk::ara::ContentType) override;
    velk::ara::ContentReaderHostRef createMusicalContextContentReader (velk::ara::MusicalContextHostRef, velk::ara::ContentType, const velk::ara::ContentTimeRange*) override;
    bool isAudioSourceContentAvailable (velk::ara::AudioSourceHostRef, velk::ara::ContentType) override;
    velk::ara::ContentGrade getAudioSourceContentGrade (velk::ara::AudioSourceHostRef, velk::ara::ContentType) override;
    velk::ara::ContentReaderHostRef createAudioSourceContentReader (velk::ara::AudioSourceHostRef, velk::ara::ContentType, const velk::ara::ContentTimeRange*) override;
    int32_t getContentReaderEventCount (velk::ara::ContentReaderHostRef) override;
    const void* getContentReaderDataForEvent (velk::ara::ContentReaderHostRef, int32_t eventIndex) override;
    void destroyContentReader (velk::ara::ContentReaderHostRef) override;

private:
    std::function<MusicalInfo()> musicalInfo;
};

class ModelUpdateController final : public velk::ara::ModelUpdateControllerInterface
{
public:
    void notifyAudioSourceAnalysisProgress (velk::ara::AudioSourceHostRef, velk::ara::AnalysisProgressState, float) override;
    void notifyAudioSourceContentChanged (velk::ara::AudioSourceHostRef, const velk::ara::ContentTimeRange*, velk::ara::ContentUpdateScopes) override;
    void notifyAudioModificationContentChanged (velk::ara::AudioModificationHostRef, const velk::ara::ContentTimeRange*, velk::ara::ContentUpdateScopes) override;
    void notifyPlaybackRegionContentChanged (velk::ara::PlaybackRegionHostRef, const velk::ara::ContentTimeRange*, velk::ara::ContentUpdateScopes) override {}
    void notifyDocumentDataChanged() override;

    std::function<void()> onDocumentDataChanged, onContentChanged, onAnalysisCompleted;
};

// The plug-in may not drive the transport: the host (Live) does.
class PlaybackController final : public velk::ara::PlaybackControllerInterface
{
public:
    void requestStartPlayback() override {}
    void requestStopPlayback() override {}
    void requestSetPlaybackPosition (double) override {}
    void requestSetCycleRange (double, double) override {}
    void requestEnableCycle (bool) override {}
};
}
