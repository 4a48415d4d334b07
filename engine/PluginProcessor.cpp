#include "PluginProcessor.h"
#include "PluginEditor.h"

#include "AraHostControllers.h"
#include "ClipLayout.h"
#include "SafeText.h"

#include <cmath>

using durovizi::AraSlot;

namespace
{
// The byte form of a saved state: the framework's binary XML (magic, little-endian text length,
// UTF-8 text, a zero byte).
constexpr juce::uint32 stateMagic = 0x21324356;

// Reads the framework's binary XML form as getXmlFromBinary does, but through the guards for outside
// text: the bytes must be UTF-8 and the document may nest only so deep, so that a damaged or hostile
// state gives no document instead of a crash in the parser's recursion.
std::unique_ptr<juce::XmlElement> readStateXml (const void* data, int size)
{
    if (data == nullptr || size <= 8)
        return {};

    const auto* bytes = static_cast<const char*> (data);
    if (juce::ByteOrder::littleEndianInt (bytes) != stateMagic)
        return {};

    const auto length = (int) juce::ByteOrder::littleEndianInt (bytes + 4);
    if (length <= 0)
        return {};

    // The framework's text ends at the terminating zero when the count covers it.
    auto textSize = (std::size_t) juce::jmin (length, size - 8);
    for (std::size_t i = 0; i < textSize; ++i)
        if (bytes[8 + i] == 0)
            textSize = i;

    if (! velk::text::isValidUtf8 (bytes + 8, textSize))
        return {};

    return velk::text::parseXml (velk::text::decodeUtf8 (bytes + 8, textSize));
}

// Decodes the framework's Base64 form of a memory block. The form states its byte count first; a
// count larger than the text can hold is refused before anything is allocated.
bool decodeBase64 (const juce::String& text, juce::MemoryBlock& out)
{
    const int dot = text.indexOfChar ('.');
    if (dot < 0)
        return false;

    // A negative count is refused before the framework reads it: its reading overflows on the
    // lowest 64-bit number.
    const auto countText = text.substring (0, dot).trimStart();
    if (countText.startsWithChar ('-'))
        return false;

    const auto count = countText.getLargeIntValue();
    const auto characters = (juce::int64) text.length() - dot - 1;
    if (count < 0 || count > characters * 6 / 8 + 1)
        return false;

    juce::MemoryBlock block;
    if (! block.fromBase64Encoding (text))
        return false;
    out = std::move (block);
    return true;
}

juce::String threeDecimals (double value) { return juce::String (value, 3); }

// An int attribute of a saved state, bound to the range of int as the link binds its numbers (the
// framework's own int reading, the C library's atoi, is undefined beyond that range); a number that
// is not finite counts as missing.
int readBoundedIntAttribute (const juce::XmlElement& element, const juce::String& name, int missing)
{
    return durovizi::boundToInt (velk::text::readNumber (element.getStringAttribute (name)), missing);
}

// The hosted plug-in's description in a saved state. The framework's reading of it takes the two
// channel counts with its own int reading, undefined beyond the range of int: they are read here
// first and handed on as plain counts.
bool readDescription (const juce::XmlElement& element, juce::PluginDescription& description)
{
    juce::XmlElement checked (element);
    for (const auto* name : { "numInputs", "numOutputs" })
        if (checked.hasAttribute (name))
            checked.setAttribute (name, juce::jmax (0, readBoundedIntAttribute (element, name, 0)));
    return description.loadFromXml (checked);
}

}

//==============================================================================
DuroViziProcessor::DuroViziProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      target (durovizi::readOwnPluginTarget()),
      createdAtMs (juce::Time::getMillisecondCounter()),
      alive (std::make_shared<std::atomic<bool>> (true)),
      engineTag (juce::Uuid().toString().substring (0, 8))
{
    startTimerHz (10);
    recorder.label = engineTag;

    if (target.identifier.isNotEmpty())
    {
        durovizi::log ("Motor con etiqueta: " + target.name + " (" + target.identifier + ")");

        // The first slot is made on the message thread once the host has finished creating the
        // instance; a state restored in the meantime brings its own slot, and then this does nothing.
        juce::MessageManager::callAsync ([this, stillAlive = alive]
        {
            if (! stillAlive->load() || slot != nullptr)
                return;
            replaceSlot (0, makeSlot (target.toDescription()));
        });
    }

    link = std::make_unique<durovizi::LiveLink> (
        engineTag,
        [this] { const juce::ScopedLock sl (trackLock); return hostTrackName; },
        [this] { return trackIndex.load(); },
        [this] (const juce::var& message) { liveMessageReceived (message); });
}

DuroViziProcessor::~DuroViziProcessor()
{
    alive->store (false);
    stopTimer();
    link.reset();   // says "bye" before the slot goes
    replaceSlot (0, nullptr);
}

//==============================================================================
const juce::String DuroViziProcessor::getName() const
{
    return target.identifier.isNotEmpty() ? target.name + " Velk" : juce::String ("Velk");
}

double DuroViziProcessor::getTailLengthSeconds() const { return 0.0; }
bool DuroViziProcessor::acceptsMidi() const { return false; }
bool DuroViziProcessor::producesMidi() const { return false; }

juce::AudioProcessorEditor* DuroViziProcessor::createEditor()
{
    return new DuroViziEditor (*this);
}

bool DuroViziProcessor::hasEditor() const { return true; }
int DuroViziProcessor::getNumPrograms() { return 1; }
int DuroViziProcessor::getCurrentProgram() { return 0; }
void DuroViziProcessor::setCurrentProgram (int) {}
const juce::String DuroViziProcessor::getProgramName (int) { return {}; }
void DuroViziProcessor::changeProgramName (int, const juce::String&) {}

bool DuroViziProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();
    return output == juce::AudioChannelSet::mono() || output == juce::AudioChannelSet::stereo();
}

//==============================================================================
void DuroViziProcessor::prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock)
{
    sampleRate = newSampleRate;
    blockSize = maximumExpectedSamplesPerBlock;
    prepared = true;
    recorder.prepare (newSampleRate);
    if (slot != nullptr)
        slot->prepare (newSampleRate, maximumExpectedSamplesPerBlock);
}

void DuroViziProcessor::releaseResources()
{
    prepared = false;
    if (slot != nullptr)
        slot->release();
}

void DuroViziProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    long long position = 0;
    bool playing = false;
    auto* playHead = getPlayHead();
    if (playHead != nullptr)
    {
        if (const auto info = playHead->getPosition())
        {
            if (const auto bpm = info->getBpm())
                hostTempo.store (*bpm);
            if (const auto signature = info->getTimeSignature())
            {
                hostNumerator.store (signature->numerator);
                hostDenominator.store (signature->denominator);
            }
            position = info->getTimeInSamples().orFallback (0);
            playing = info->getIsPlaying();
        }
    }

    recorder.captureInput (buffer, position, playing);

    const juce::SpinLock::ScopedTryLockType lock (slotLock);
    if (! lock.isLocked())
    {
        // The slot is being replaced at this moment: one silent block rather than a wait.
        buffer.clear();
        return;
    }

    if (slot != nullptr && slot->status.load() == AraSlot::ready)
    {
        slot->process (buffer, playHead, isNonRealtime());
        recorder.captureOutput (buffer, 1.0f);
    }
}

//==============================================================================
void DuroViziProcessor::timerCallback()
{
    const double tempo = hostTempo.load();
    const int numerator = hostNumerator.load();
    const int denominator = hostDenominator.load();
    if (tempo != publishedInfo.tempo || numerator != publishedInfo.numerator || denominator != publishedInfo.denominator)
    {
        publishedInfo = { tempo, numerator, denominator };
        if (slot != nullptr)
            slot->musicalInfoChanged();
    }

    const int latency = slot != nullptr ? slot->getLatencySamples() : 0;
    if (latency != getLatencySamples())
        setLatencySamples (latency);
}

//==============================================================================
AraSlot* DuroViziProcessor::getSlot (int index) const
{
    return index == 0 ? slot.get() : nullptr;
}

std::unique_ptr<AraSlot> DuroViziProcessor::makeSlot (const juce::PluginDescription& description)
{
    AraSlot::Callbacks callbacks;
    callbacks.musicalInfo = [this] { return publishedInfo; };
    callbacks.statusChanged = [this] { slotStatusChanged(); };
    callbacks.documentChanged = [this] { updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true)); };
    callbacks.analysisReady = [this] { listeners.call ([] (Listener& l) { l.pluginViewNeedsRebuild(); }); };

    auto newSlot = std::make_unique<AraSlot> (description, std::move (callbacks));
    newSlot->setTrackInfo (liveTrackName, trackIndex.load());
    newSlot->setClips (clips);
    if (prepared)
        newSlot->prepare (sampleRate, blockSize);
    return newSlot;
}

void DuroViziProcessor::replaceSlot (int index, std::unique_ptr<AraSlot> newSlot)
{
    listeners.call ([index] (Listener& l) { l.slotWillChange (index); });
    {
        const juce::SpinLock::ScopedLockType lock (slotLock);
        std::swap (slot, newSlot);
    }
    newSlot.reset();   // the previous slot, destroyed outside the lock
    listeners.call ([] (Listener& l) { l.rackChanged(); });
}

void DuroViziProcessor::slotStatusChanged()
{
    setLatencySamples (slot != nullptr ? slot->getLatencySamples() : 0);
    listeners.call ([] (Listener& l) { l.rackChanged(); });
}

//==============================================================================
bool DuroViziProcessor::sameClips (const std::vector<ClipInfo>& a, const std::vector<ClipInfo>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        const auto& x = a[i];
        const auto& y = b[i];
        if (x.id != y.id || ! durovizi::sameFile (x.file, y.file) || ! (x.start == y.start) || ! (x.offset == y.offset)
            || ! (x.duration == y.duration) || ! (x.durationInFile == y.durationInFile) || ! (x.gainDb == y.gainDb))
            return false;
    }
    return true;
}

void DuroViziProcessor::setClips (std::vector<ClipInfo> newClips)
{
    if (sameClips (clips, newClips))
        return;
    clips = std::move (newClips);
    if (slot != nullptr)
        slot->setClips (clips);
    listeners.call ([] (Listener& l) { l.rackChanged(); });
}

void DuroViziProcessor::liveMessageReceived (const juce::var& message)
{
    if (message["type"].toString() == "ambiguous")
    {
        if (! duplicateTrackName)
            durovizi::log ("Pista con nombre repetido: " + message["track"].toString());
        duplicateTrackName = true;
        return;
    }

    duplicateTrackName = false;

    durovizi::LiveClipsMessage parsed;
    if (! durovizi::parseLiveClipsMessage (message, parsed, droppedClips))
        return;

    trackIndex.store (durovizi::readTrackIndex (message.getProperty ("track_index", trackIndex.load()), trackIndex.load()));

    if (parsed.track != liveTrackName)
    {
        liveTrackName = parsed.track;
        durovizi::log ("Conectado a Live, pista \"" + liveTrackName + "\"");
    }

    if (slot != nullptr)
        slot->setTrackInfo (liveTrackName, trackIndex.load());

    if (! sameClips (parsed.clips, clips))
    {
        durovizi::log ("Clips de Live: " + juce::JSON::toString (message, true, 15).substring (0, 2000));
        for (const auto& c : parsed.clips)
            durovizi::log ("  -> " + c.file.getFileName() + " en " + threeDecimals (c.start) + " s, desde "
                           + threeDecimals (c.offset) + " s del archivo, dura " + threeDecimals (c.duration)
                           + " s (archivo " + threeDecimals (c.durationInFile) + " s) id " + c.id);
    }

    setClips (std::move (parsed.clips));
}

void DuroViziProcessor::updateTrackProperties (const TrackProperties& properties)
{
    const auto name = properties.name;
    {
        const juce::ScopedLock sl (trackLock);
        hostTrackName = name;
    }
    durovizi::log ("Live informa la pista de " + engineTag + ": \"" + name + "\"");

    const int slash = name.lastIndexOfChar ('/');
    recorder.label = name.substring (slash + 1) + "-" + engineTag;
}

juce::String DuroViziProcessor::getHostTrackName() const
{
    const juce::ScopedLock sl (trackLock);
    return hostTrackName;
}

//==============================================================================
// Saved state
void DuroViziProcessor::getStateInformation (juce::MemoryBlock& destination)
{
    juce::XmlElement root ("DUROVIZI");
    root.setAttribute ("version", 1);
    root.setAttribute ("trackIndex", trackIndex.load());

    if (slot != nullptr)
    {
        auto* slotElement = root.createNewChildElement ("SLOT");
        slotElement->setAttribute ("index", 0);
        slotElement->addChildElement (slot->getDescription().createXml().release());

        juce::MemoryBlock pluginState;
        slot->getPluginState (pluginState);
        slotElement->createNewChildElement ("PLUGINSTATE")->addTextElement (pluginState.toBase64Encoding());

        for (const auto& archive : slot->getArchives())
        {
            auto* archiveElement = slotElement->createNewChildElement ("ARAARCHIVE");
            archiveElement->setAttribute ("archiveId", archive.archiveId);
            for (const auto& source : archive.sources)
            {
                auto* sourceElement = archiveElement->createNewChildElement ("SOURCE");
                sourceElement->setAttribute ("id", source.fingerprint);
                sourceElement->setAttribute ("file", source.file.getFullPathName());
                sourceElement->setAttribute ("modification", source.modification);
            }
            archiveElement->createNewChildElement ("DATA")->addTextElement (archive.data.toBase64Encoding());
        }
    }

    auto* clipsElement = root.createNewChildElement ("CLIPS");
    for (const auto& c : clips)
        c.writeTo (*clipsElement->createNewChildElement ("CLIP"));

    destination.reset();
    copyXmlToBinary (root, destination);
}

void DuroViziProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto root = readStateXml (data, sizeInBytes);
    if (root == nullptr || ! root->hasTagName ("DUROVIZI"))
        return;

    trackIndex.store (readBoundedIntAttribute (*root, "trackIndex", -1));

    std::vector<ClipInfo> restoredClips;
    if (auto* clipsElement = root->getChildByName ("CLIPS"))
    {
        for (auto* clipElement : clipsElement->getChildWithTagNameIterator ("CLIP"))
        {
            auto clip = ClipInfo::readFrom (*clipElement);
            // A saved clip is kept as it was saved, whether or not its file is there now: audio that
            // is offline when a set opens comes back with its clips, and the next save writes them
            // again (the slot skips, for playback, a clip whose file it cannot open). Its times are
            // held to what the link takes, so that a damaged or forged state brings no clip that a
            // message of the script could not.
            if (durovizi::hasPlayableTimes (clip))
                restoredClips.push_back (std::move (clip));
            else
                durovizi::log ("Clip guardado descartado (tiempo no finito o duracion no positiva): " + clip.id);
        }
    }
    clips = std::move (restoredClips);

    for (auto* slotElement : root->getChildWithTagNameIterator ("SLOT"))
    {
        if (readBoundedIntAttribute (*slotElement, "index", 0) != 0)
            continue;

        auto* pluginElement = slotElement->getChildByName ("PLUGIN");
        juce::PluginDescription description;
        if (pluginElement == nullptr || ! readDescription (*pluginElement, description))
            continue;

        auto newSlot = makeSlot (description);

        if (auto* stateElement = slotElement->getChildByName ("PLUGINSTATE"))
        {
            juce::MemoryBlock pluginState;
            if (decodeBase64 (stateElement->getAllSubText(), pluginState))
                newSlot->setPluginState (pluginState);
        }

        std::vector<durovizi::AraArchive> archives;
        for (auto* archiveElement : slotElement->getChildWithTagNameIterator ("ARAARCHIVE"))
        {
            durovizi::AraArchive archive;
            archive.archiveId = archiveElement->getStringAttribute ("archiveId");
            for (auto* sourceElement : archiveElement->getChildWithTagNameIterator ("SOURCE"))
            {
                if (! sourceElement->hasAttribute ("id"))
                    continue;
                const auto path = sourceElement->getStringAttribute ("file");
                archive.sources.push_back ({ sourceElement->getStringAttribute ("id"),
                                             juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File(),
                                             sourceElement->getStringAttribute ("modification") });
            }
            auto* dataElement = archiveElement->getChildByName ("DATA");
            if (dataElement != nullptr && ! archive.sources.empty() && decodeBase64 (dataElement->getAllSubText(), archive.data))
                archives.push_back (std::move (archive));
        }
        newSlot->setArchives (std::move (archives));

        replaceSlot (0, std::move (newSlot));
    }

    listeners.call ([] (Listener& l) { l.rackChanged(); });
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new DuroViziProcessor();
}
