/*
 * Plays the playback regions of an ARA document into the host's audio buffer, and keeps the host's
 * view selection for the model. The renderer holds a list of its regions and one SourceReader per
 * audio source that at least one of those regions uses and that the host lets it read. Both lists
 * change only under the document controller's model lock: the region callbacks and the destructor
 * take it exclusively, and processBlock takes it shared. processBlock tries that lock without
 * waiting, then mixes each region through renderRegion, which reads source frames into the
 * reader's scratch buffers and either copies them one to one or interpolates linearly. Until
 * prepareToPlay sets a sample rate, every block is silent.
 */
#include "ReferenceRenderer.h"
#include "ReferenceDocumentController.h"

#include <algorithm>
#include <cmath>

namespace velk::ara::reference
{
namespace
{
// Caps how many source frames one readAudioSamples call fetches; renderRegion splits its work so
// that no read exceeds this.
constexpr int scratchFrames = 4096; // per channel, per reader of a renderer
// A source with more channels than this never gets a reader, so its regions stay silent.
constexpr int maximumChannels = 64;
}

ReferencePlaybackRenderer::ReferencePlaybackRenderer (ARA::PlugIn::DocumentController* documentController,
                                                      ReferenceDocumentController& o)
    : juce::ARAPlaybackRenderer (documentController), owner (o)
{
    // Paired with rendererDestroyed in the destructor, so the controller sees each renderer for
    // exactly its lifetime.
    owner.rendererCreated (*this);
}

ReferencePlaybackRenderer::~ReferencePlaybackRenderer()
{
    // Exclusive, so a processBlock holding the shared lock on another thread never sees readers or
    // regions half torn down.
    const std::lock_guard<std::shared_mutex> lock (owner.getModelLock());
    releaseAllReaders();
    regions.clear();
    owner.rendererDestroyed (*this);
}

void ReferencePlaybackRenderer::prepareToPlay (double rate, int maximumSamplesPerBlock, int numChannels,
                                               juce::AudioProcessor::ProcessingPrecision precision,
                                               AlwaysNonRealtime alwaysNonRealtime)
{
    juce::ARAPlaybackRenderer::prepareToPlay (rate, maximumSamplesPerBlock, numChannels, precision, alwaysNonRealtime);
    sampleRate = rate;
    // Counted only for observation; the tests read it back through the model.
    prepareCount.fetch_add (1);
}

void ReferencePlaybackRenderer::releaseResources()
{
    // A zero rate makes processBlock return silence and isPrepared report false until the next
    // prepareToPlay.
    sampleRate = 0.0;
    releaseCount.fetch_add (1);
    juce::ARAPlaybackRenderer::releaseResources();
}

//==============================================================================
void ReferencePlaybackRenderer::didAddPlaybackRegion (ARA::PlugIn::PlaybackRegion* region) noexcept
{
    auto* r = static_cast<ReferencePlaybackRegion*> (region);
    const std::lock_guard<std::shared_mutex> lock (owner.getModelLock());

    // A region that is already listed is ignored, so a repeated add neither plays it twice nor
    // makes a second reader.
    if (std::find (regions.begin(), regions.end(), r) != regions.end())
        return;

    regions.push_back (r);
    auto* source = r->getAudioModification()->getAudioSource<ReferenceAudioSource>();
    // A reader exists only while the host permits reading the source; if access is enabled later,
    // sourceAccessChanged makes it then.
    if (source->isSampleAccessEnabled())
        ensureReader (*source);
}

void ReferencePlaybackRenderer::willRemovePlaybackRegion (ARA::PlugIn::PlaybackRegion* region) noexcept
{
    const std::lock_guard<std::shared_mutex> lock (owner.getModelLock());
    forgetRegion (*static_cast<ReferencePlaybackRegion*> (region));
}

void ReferencePlaybackRenderer::forgetRegion (ReferencePlaybackRegion& region)
{
    const auto found = std::find (regions.begin(), regions.end(), &region);
    if (found == regions.end())
        return;

    regions.erase (found);
    auto* source = region.getAudioModification()->getAudioSource<ReferenceAudioSource>();

    // Regions of one source share its reader, so the reader goes only when the last region using
    // that source leaves; with two regions on one source, removing one keeps it.
    for (auto* other : regions)
        if (other->getAudioModification()->getAudioSource() == source)
            return;

    releaseReader (*source);
}

void ReferencePlaybackRenderer::sourceAccessChanged (ReferenceAudioSource& source, bool enabled)
{
    // Withdrawn access drops the reader at once, whether or not regions still use the source;
    // those regions then render nothing because findReader fails.
    if (! enabled)
    {
        releaseReader (source);
        return;
    }

    // Enabled access makes a reader only if some region of this renderer plays the source.
    for (auto* r : regions)
        if (r->getAudioModification()->getAudioSource() == &source)
        {
            ensureReader (source);
            return;
        }
}

//==============================================================================
void ReferencePlaybackRenderer::ensureReader (ReferenceAudioSource& source)
{
    // Repeated calls do nothing once a reader exists. A source with zero or more than
    // maximumChannels channels gets none.
    if (source.getChannelCount() <= 0 || source.getChannelCount() > maximumChannels || findReader (source) != nullptr)
        return;

    auto entry = std::make_unique<SourceReader>();
    entry->source = &source;
    entry->reader = std::make_unique<ARA::PlugIn::HostAudioReader> (&source);
    // One scratch vector of scratchFrames floats per source channel, allocated here under the
    // model lock so the audio thread never allocates.
    entry->scratch.assign ((size_t) source.getChannelCount(), std::vector<float> ((size_t) scratchFrames));
    // The per-channel pointer array that readAudioSamples fills; it stays valid because the
    // scratch vectors are never resized after this.
    for (auto& channel : entry->scratch)
        entry->pointers.push_back (channel.data());
    readers.push_back (std::move (entry));
}

void ReferencePlaybackRenderer::releaseReader (ReferenceAudioSource& source)
{
    readers.erase (std::remove_if (readers.begin(), readers.end(), [&] (auto& e) { return e->source == &source; }),
                   readers.end());
}

void ReferencePlaybackRenderer::releaseAllReaders()
{
    readers.clear();
}

ReferencePlaybackRenderer::SourceReader* ReferencePlaybackRenderer::findReader (const ReferenceAudioSource& source) noexcept
{
    for (auto& e : readers)
        if (e->source == &source)
            return e.get();
    return nullptr;
}

//==============================================================================
bool ReferencePlaybackRenderer::processBlock (juce::AudioBuffer<float>& buffer, juce::AudioProcessor::Realtime,
                                             const juce::AudioPlayHead::PositionInfo& positionInfo) noexcept
{
    // Cleared first, so every early return below hands back silence rather than the host's input.
    buffer.clear();
    const double outRate = sampleRate.load();

    if (! positionInfo.getIsPlaying() || outRate <= 0)
        return true;

    // Shared, so renderers of one document can render at the same time. If an edit holds the lock
    // exclusively, the block stays silent and is counted in busyBlocks instead of waiting.
    std::shared_lock<std::shared_mutex> lock (owner.getModelLock(), std::try_to_lock);
    if (! lock.owns_lock())
    {
        busyBlocks.fetch_add (1);
        return true;
    }

    // A position that carries no sample time is treated as timeline sample 0.
    const auto timelineSample = positionInfo.getTimeInSamples().orFallback (0);
    for (auto* r : regions)
        renderRegion (*r, buffer, timelineSample, outRate);

    return true;
}

void ReferencePlaybackRenderer::renderRegion (const ReferencePlaybackRegion& region, juce::AudioBuffer<float>& buffer,
                                              juce::int64 timelineSample, double outRate) noexcept
{
    const auto& modification = *region.getAudioModification<ReferenceAudioModification>();
    const auto& source = *modification.getAudioSource<ReferenceAudioSource>();
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    const double sourceRate = source.getSampleRate();
    const int sourceChannels = source.getChannelCount();

    if (sourceRate <= 0 || sourceChannels <= 0 || numChannels <= 0)
        return;

    auto* entry = findReader (source);
    if (entry == nullptr)
        return;

    const auto& t = region.timing;
    // Stretching needs both the plug-in's option and the region's own flag.
    const bool stretch = owner.getOptions().acceptsTimeStretch && t.timeStretch;
    const double modDur = std::max (0.0, t.durationInModificationTime);
    // Without stretching, the played length is capped at the modification length. A region of 0.1
    // s of source spread over 0.2 s therefore plays only 0.1 s.
    const double playDur = stretch ? std::max (0.0, t.durationInPlaybackTime)
                                   : std::min (std::max (0.0, t.durationInPlaybackTime), modDur);
    if (playDur <= 0)
        return;

    // Region bounds in output samples, intersected with the block. For a region at 1.0 s lasting
    // 0.25 s at 44100 Hz the bounds are 44100 to 55125; a block from 43400 of 12000 samples gives
    // from = 44100 and to = 55125.
    const auto regionStart = (juce::int64) std::llround (t.startInPlaybackTime * outRate);
    const auto regionEnd = regionStart + (juce::int64) std::llround (playDur * outRate);
    const auto from = std::max (regionStart, timelineSample);
    const auto to = std::min (regionEnd, timelineSample + numSamples);
    if (from >= to)
        return;

    // Source frames advanced per output sample. At equal rates with 0.1 s of source played over
    // 0.2 s, the ratio is 0.5.
    const double ratio = (sourceRate / outRate) * (stretch && modDur > 0 ? modDur / playDur : 1.0);
    const double sourceStart = std::max (0.0, t.startInModificationTime) * sourceRate;
    // The end is clipped to the source's length, so reads never ask past its last frame.
    const double sourceEnd = std::min ((double) source.getSampleCount(),
                                       (std::max (0.0, t.startInModificationTime) + modDur) * sourceRate);
    const float gain = modification.edit.factor();
    // Output channels beyond the source's count repeat its last channel; a mono source fills both
    // channels of a stereo buffer.
    auto channelOf = [&] (int c) -> const std::vector<float>& { return entry->scratch[(size_t) std::min (c, sourceChannels - 1)]; };

    // The exact path needs a ratio of exactly 1 and a whole-frame start. Anything else, such as a
    // start at 0.1 s of a 44100 Hz source at another output rate, goes through interpolation.
    if (ratio == 1.0 && sourceStart == std::floor (sourceStart))
    {
        // Sample exact: the source's frames one to one.
        auto sourceIndex = (juce::int64) sourceStart + (from - regionStart);
        // Rounded up, so a fractional end still includes its partial frame.
        const auto lastSource = (juce::int64) std::ceil (sourceEnd);
        auto out = from;

        while (out < to && sourceIndex < lastSource)
        {
            // Each chunk is limited by the scratch size, the rest of the block and the rest of the
            // source.
            const auto count = (int) std::min<juce::int64> ({ (juce::int64) scratchFrames, to - out, lastSource - sourceIndex });
            // A failed host read ends this region's contribution for the block; whatever it
            // already mixed stays.
            if (! entry->reader->readAudioSamples (sourceIndex, count, entry->pointers.data()))
                return;

            for (int c = 0; c < numChannels; ++c)
            {
                const auto& channel = channelOf (c);
                auto* dest = buffer.getWritePointer (c, (int) (out - timelineSample));
                for (int i = 0; i < count; ++i)
                    dest[i] += gain * channel[(size_t) i];
            }

            out += count;
            sourceIndex += count;
        }
        return;
    }

    // Resampled: linear interpolation, in pieces whose source span fits the scratch buffers.
    const auto piece = std::max<juce::int64> (1, (juce::int64) ((scratchFrames - 2) / ratio));

    for (auto out = from; out < to;)
    {
        const auto count = std::min (piece, to - out);
        const double firstPos = sourceStart + (double) (out - regionStart) * ratio;
        const auto firstIndex = (juce::int64) std::floor (firstPos);
        const double lastPos = sourceStart + (double) (out + count - 1 - regionStart) * ratio;
        // The +2 covers the first frame and the next frame that the last position interpolates
        // towards, clamped to the scratch size.
        const auto span = (int) std::min<juce::int64> (scratchFrames, (juce::int64) std::floor (lastPos) - firstIndex + 2);

        if (! entry->reader->readAudioSamples (firstIndex, span, entry->pointers.data()))
            return;

        for (juce::int64 i = 0; i < count; ++i)
        {
            const double pos = sourceStart + (double) (out + i - regionStart) * ratio;
            // Positions at or past the source end add nothing.
            if (pos >= sourceEnd)
                break;

            const auto index = (int) ((juce::int64) std::floor (pos) - firstIndex);
            const auto frac = (float) (pos - std::floor (pos));

            for (int c = 0; c < numChannels; ++c)
            {
                const auto& channel = channelOf (c);
                const float a = channel[(size_t) index];
                // Where the next frame lies outside what was read, the last frame is held instead
                // of reading past the span.
                const float b = index + 1 < span ? channel[(size_t) index + 1] : a;
                // For pos 4415.5, index points at frame 4415, frac is 0.5, and the output is the
                // midpoint of frames 4415 and 4416 times the gain.
                buffer.getWritePointer (c)[out + i - timelineSample] += gain * (a + (b - a) * frac);
            }
        }

        out += count;
    }
}

//==============================================================================
void ReferenceEditorView::doNotifySelection (const ARA::PlugIn::ViewSelection* selection) noexcept
{
    juce::ARAEditorView::doNotifySelection (selection);
    // Counts only selections that reached the open editor; notifySelection counts every one.
    ++selectionsShown;
}

void ReferenceEditorView::notifySelection (ARA::SizedStructPtr<ARA::ARAViewSelection> hostSelection) noexcept
{
    // The base call goes first; the selection is then read again from the same host record to fill
    // the model's copy.
    juce::ARAEditorView::notifySelection (hostSelection);

    // The same reading of the host's record as the framework's, for the model.
    const ARA::PlugIn::ViewSelection selection (getDocumentController(), hostSelection);
    ++selections;
    // Each selection replaces the previous one entirely. A selection without a time range leaves
    // hasTimeRange false.
    selectedRegions.clear();
    selectedSequences.clear();
    hasTimeRange = false;

    for (auto* r : selection.getPlaybackRegions())
        selectedRegions.push_back (r->getHostRef());
    for (auto* s : selection.getRegionSequences())
        selectedSequences.push_back (s->getHostRef());

    if (const ARA::ARAContentTimeRange* range = selection.getTimeRange())
    {
        hasTimeRange = true;
        timeRangeStart = range->start;
        timeRangeDuration = range->duration;
    }
}
}
