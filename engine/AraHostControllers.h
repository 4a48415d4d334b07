#pragma once

#include <juce_core/juce_core.h>
#include <juce_audio_formats/juce_audio_formats.h>

namespace durovizi
{
// Appends one line to the engine log, Library/Logs/Velk/Velk.log in the user's home folder, with
// the text's control characters written as escapes, so that one call is always one line. The file
// keeps to its limit of 1 MiB while the log is open, and nothing but a regular file is written at
// its path. Callable from any thread; the first call creates the log. Not for the audio thread:
// every line opens, appends to and closes the file.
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

// A reader of the audio in a file, null when no format reads it. Only a regular file is opened, and
// without waiting: a FIFO named like an audio file would otherwise hold the opening thread until a
// writer appears, and a device would be read without end. Every audio file of the engine is opened
// through this.
std::unique_ptr<juce::AudioFormatReader> createAudioFileReader (const juce::File& file, juce::AudioFormatManager& formats);
}

//==================================================================================================
// ARA host controllers
//==================================================================================================
#include "MusicalInfo.h"

#include <juce_audio_processors/juce_audio_processors.h>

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
    AudioFileSource (ARA::Host::DocumentController&, const juce::File&, juce::AudioFormatManager&, const juce::String& fingerprint);
    ~AudioFileSource();
    AudioFileSource (const AudioFileSource&) = delete;
    AudioFileSource& operator= (const AudioFileSource&) = delete;

    juce::File getFile() const;
    void setFile (const juce::File&);
    // A reader of the current file, or null when it cannot be opened.
    std::unique_ptr<juce::AudioFormatReader> createReader() const;

    ARA::ARAAudioSourceHostRef getHostRef() noexcept { return reinterpret_cast<ARA::ARAAudioSourceHostRef> (this); }
    static AudioFileSource* fromHostRef (ARA::ARAAudioSourceHostRef ref) noexcept { return reinterpret_cast<AudioFileSource*> (ref); }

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
    std::unique_ptr<juce::ARAHostModel::AudioSource> araSource;

private:
    ARA::Host::DocumentController& controller;   // for the edit that destroys araSource
};

class AudioAccessController final : public ARA::Host::AudioAccessControllerInterface
{
public:
    explicit AudioAccessController (AudioThreadStats* stats);
    ~AudioAccessController() override;

    ARA::ARAAudioReaderHostRef createAudioReaderForSource (ARA::ARAAudioSourceHostRef, bool use64BitSamples) noexcept override;
    bool readAudioSamples (ARA::ARAAudioReaderHostRef, ARA::ARASamplePosition samplePosition, ARA::ARASampleCount samplesPerChannel,
                           void* const buffers[]) noexcept override;
    void destroyAudioReader (ARA::ARAAudioReaderHostRef) noexcept override;

    struct Reader
    {
        std::unique_ptr<juce::AudioFormatReader> reader;
        bool use64BitSamples = false;
        // The channel count that the plug-in was told for the audio source, and so the number of
        // buffers it passes to every read; the file may since have been replaced with another layout.
        int sourceChannels = 0;
    };

    static constexpr ARA::ARASampleCount chunkFrames = 1048576;
    static constexpr int maxChannels = 64;

private:
    AudioThreadStats* stats;
    std::mutex readersLock;
    std::map<Reader*, std::unique_ptr<Reader>> readers;
};

class ArchivingController final : public ARA::Host::ArchivingControllerInterface
{
public:
    ARA::ARASize getArchiveSize (ARA::ARAArchiveReaderHostRef) noexcept override;
    bool readBytesFromArchive (ARA::ARAArchiveReaderHostRef, ARA::ARASize position, ARA::ARASize length, ARA::ARAByte buffer[]) noexcept override;
    bool writeBytesToArchive (ARA::ARAArchiveWriterHostRef, ARA::ARASize position, ARA::ARASize length, const ARA::ARAByte buffer[]) noexcept override;
    void notifyDocumentArchivingProgress (float) noexcept override {}
    void notifyDocumentUnarchivingProgress (float) noexcept override {}
    ARA::ARAPersistentID getDocumentArchiveID (ARA::ARAArchiveReaderHostRef) noexcept override;

    // Archive readers are memory blocks, writers output streams.
    static ARA::ARAArchiveReaderHostRef readerRef (juce::MemoryBlock& block) noexcept { return reinterpret_cast<ARA::ARAArchiveReaderHostRef> (&block); }
    static ARA::ARAArchiveWriterHostRef writerRef (juce::OutputStream& stream) noexcept { return reinterpret_cast<ARA::ARAArchiveWriterHostRef> (&stream); }

    // The document archive id reported to the plug-in at the next restore; a slot sets it first.
    std::string restoreArchiveId;
};

// A content reader of the musical context: a snapshot of the musical info at its creation.
struct MusicalContextReader
{
    ARA::ARAContentType type = 0;
    MusicalInfo info;
    ARA::ARAContentTempoEntry tempoEntries[2] {};
    ARA::ARAContentBarSignature barSignature {};
};

class ContentAccessController final : public ARA::Host::ContentAccessControllerInterface
{
public:
    explicit ContentAccessController (std::function<MusicalInfo()> musicalInfo);

    bool isMusicalContextContentAvailable (ARA::ARAMusicalContextHostRef, ARA::ARAContentType) noexcept override;
    ARA::ARAContentGrade getMusicalContextContentGrade (ARA::ARAMusicalContextHostRef, ARA::ARAContentType) noexcept override;
    ARA::ARAContentReaderHostRef createMusicalContextContentReader (ARA::ARAMusicalContextHostRef, ARA::ARAContentType,
                                                                   const ARA::ARAContentTimeRange*) noexcept override;
    bool isAudioSourceContentAvailable (ARA::ARAAudioSourceHostRef, ARA::ARAContentType) noexcept override;
    ARA::ARAContentGrade getAudioSourceContentGrade (ARA::ARAAudioSourceHostRef, ARA::ARAContentType) noexcept override;
    ARA::ARAContentReaderHostRef createAudioSourceContentReader (ARA::ARAAudioSourceHostRef, ARA::ARAContentType,
                                                                const ARA::ARAContentTimeRange*) noexcept override;
    ARA::ARAInt32 getContentReaderEventCount (ARA::ARAContentReaderHostRef) noexcept override;
    const void* getContentReaderDataForEvent (ARA::ARAContentReaderHostRef, ARA::ARAInt32 eventIndex) noexcept override;
    void destroyContentReader (ARA::ARAContentReaderHostRef) noexcept override;

private:
    std::function<MusicalInfo()> musicalInfo;
};

class ModelUpdateController final : public ARA::Host::ModelUpdateControllerInterface
{
public:
    void notifyAudioSourceAnalysisProgress (ARA::ARAAudioSourceHostRef, ARA::ARAAnalysisProgressState, float) noexcept override;
    void notifyAudioSourceContentChanged (ARA::ARAAudioSourceHostRef, const ARA::ARAContentTimeRange*, ARA::ContentUpdateScopes) noexcept override;
    void notifyAudioModificationContentChanged (ARA::ARAAudioModificationHostRef, const ARA::ARAContentTimeRange*, ARA::ContentUpdateScopes) noexcept override;
    void notifyPlaybackRegionContentChanged (ARA::ARAPlaybackRegionHostRef, const ARA::ARAContentTimeRange*, ARA::ContentUpdateScopes) noexcept override {}
    // ARA 2.1's model-update interface has no document-data notification (a plug-in reports changed
    // data through content changes); a newer interface calls this, and the document wires it already.
    void notifyDocumentDataChanged() noexcept;

    std::function<void()> onDocumentDataChanged, onContentChanged, onAnalysisCompleted;
};

// The plug-in may not drive the transport: the host (Live) does.
class PlaybackController final : public ARA::Host::PlaybackControllerInterface
{
public:
    void requestStartPlayback() noexcept override {}
    void requestStopPlayback() noexcept override {}
    void requestSetPlaybackPosition (ARA::ARATimePosition) noexcept override {}
    void requestSetCycleRange (ARA::ARATimePosition, ARA::ARATimeDuration) noexcept override {}
    void requestEnableCycle (bool) noexcept override {}
};
}
