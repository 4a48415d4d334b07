// velk_host: a headless audio-unit host that stands in for the DAW. It loads one or more instances
// of component bundles the way a DAW does (through the plug-in format "AudioUnit", asynchronously;
// the instances of one process are the tracks of one set), gives each its context (track) name,
// restores states, prepares, waits until every instance reports itself ready, plays a span of the
// timeline with a tempo and a time signature in real-time pacing or offline, with stops, seeks and
// tempo changes at given moments, writes each instance's output to a WAV file and saves the states.

#include "DirectAraDocument.h"

#include <AudioUnitHosting.h>
#include <Readiness.h>
#include <ReferenceQuery.h>
#include <SafeText.h>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <iostream>
#include <link.h>
#include <map>

namespace
{
const char* const usage = R"(velk_host: loads component bundles and plays them.

Usage: velk_host --component <bundle or identifier> [instance options] [--component ... ] [options]

Each --component adds one instance (one track of the set); the instance options that follow it
(or that come before the first --component) apply to that instance.

Instance options:
  --component X        a bundle folder (.../Name.component) or a plug-in identifier
                       ("AudioUnit:Effects/aufx,Subt,Manu") looked up in the Components folders;
                       a bundle's folder is searched (installed, as a DAW's user installs a
                       plug-in), before the Components folders, for the description of the
                       bundle's first component, and that bundle is loaded; where another bundle
                       of that description is found first (one beside it, or one named before it
                       in this run: a process loads one bundle per description), velk_host stops
                       and names the bundle that it found
  --context NAME       the context (track) name given to the plug-in
  --input FILE         an audio file fed to the plug-in's input from its start (default silence;
                       a regular file)
  --output FILE        the WAV file (32-bit float) that receives the output, written whole at the
                       end (a file that cannot be written whole is a failure, and the file stays
                       as it was)
  --load-state FILE    restores the plug-in's state from the file before preparing (a
                       regular file of at most 256 MiB)
  --save-state FILE    writes the plug-in's state to the file after playing (a plug-in
                       that gives no state, or a file that cannot be written whole, is a
                       failure, and the file stays as it was)
  --expect-items N     ready only once the plug-in reports at least N items (the engine: clips)
                       that came from its outside source (the engine: the control-surface script)
  --edit TEXT          once every instance is ready, makes an edit in the plug-in as its user would
                       in the plug-in's window: TEXT is a command of the reference plug-in's query
                       (ReferenceQuery.h), through its property when the instance is the plug-in,
                       else (a wrapper hosting it) through the plug-in module's query function on
                       the plug-in instances that play the track named by --context; velk_host
                       prints the answer, fails unless it is {"ok": true} (from every instance
                       reached, at least one), and waits (within --ready-timeout) until the
                       instance reports that its state changed (may be given more than once)
  --ara-clip S:O:D:FILE  hosts an ARA plug-in directly, bound to an ARA document of the host's own
                       that plays FILE from O seconds into it at S seconds for D seconds (may be
                       given more than once; the plug-in then renders its regions, not its input)

Options:
  --search-folder DIR  a further folder searched for identifiers (may be given more than once)
  --sample-rate HZ     sample rate (default 44100)
  --block N            largest block in samples (default 512)
  --channels N         1 or 2 channels in and out (default 2)
  --start SECONDS      timeline position of the first sample played (default 0)
  --length SECONDS     length of the span played, in output time (default 1)
  --tempo BPM          tempo reported to the plug-in (default 120)
  --signature N/D      time signature reported to the plug-in (default 4/4)
  --offline            render as fast as possible with the offline flag set
                       (default: real-time pacing, one block per block duration)
  --ready-timeout S    waits at most S seconds (default 30) for every instance to report itself
                       ready (the readiness property; instances without it are ready at once)
  --at T:ACTION        at T seconds of output time: stop, play, seek=SECONDS or tempo=BPM (may be
                       given more than once; a block is cut where an action falls)
  --show-editor S      opens each instance's window for S seconds before playing (needs a display)
  --help               shows this text

For each instance velk_host prints the bundle that it loaded ("loaded NAME from BUNDLE", the
bundle's real path). At the end it prints, per instance, how many times the plug-in reported that
its state changed outside its parameters (a host's cue to save the document again); for a plug-in
hosted with --ara-clip, its reports of changed content to the host's ARA document count as well.

Exit status: 0 done, 1 the plug-in or a file failed or an instance was not ready in time (the
reason on standard error), 2 bad arguments.
)";

struct InstanceOptions
{
    juce::String component, context, output, input, loadState, saveState;
    bool hasContext = false;
    int expectItems = 0;
    std::vector<velk::host::AraClip> araClips;
    juce::StringArray edits;
};

struct Action
{
    juce::int64 atSample = 0;   // output time
    enum Kind { stop, play, seek, tempo } kind = stop;
    double value = 0;
};

struct Options
{
    std::vector<InstanceOptions> instances;
    juce::StringArray searchFolders;
    std::vector<std::pair<double, juce::String>> actionTexts;
    std::vector<Action> actions;
    double sampleRate = 44100, start = 0, length = 1, tempo = 120, readyTimeout = 30, showEditor = 0;
    int block = 512, channels = 2, numerator = 4, denominator = 4;
    bool offline = false;
};

bool parseAction (const juce::String& text, double& at, juce::String& action)
{
    if (! text.contains (":"))
        return false;
    const auto time = text.upToFirstOccurrenceOf (":", false, false);
    action = text.fromFirstOccurrenceOf (":", false, false);
    if (time.isEmpty() || ! time.containsOnly ("0123456789.") || time.getDoubleValue() < 0)
        return false;
    at = time.getDoubleValue();
    return true;
}

bool parseArguments (const juce::StringArray& args, Options& o, juce::String& error)
{
    o.instances.emplace_back();
    auto current = [&o]() -> InstanceOptions& { return o.instances.back(); };

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        auto value = [&] (juce::String& out)
        {
            if (i + 1 >= args.size())
            {
                error = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        auto number = [&] (double& out, double low, double high)
        {
            juce::String text;
            if (! value (text))
                return false;
            if (! text.containsOnly ("0123456789.-+eE") || text.isEmpty()
                || text.getDoubleValue() < low || text.getDoubleValue() > high)
            {
                error = a + ": bad number " + text;
                return false;
            }
            out = text.getDoubleValue();
            return true;
        };

        double d = 0;
        juce::String text;

        if (a == "--component")
        {
            if (current().component.isNotEmpty())
                o.instances.emplace_back();
            if (! value (current().component)) return false;
        }
        else if (a == "--search-folder") { if (! value (text)) return false; o.searchFolders.add (text); }
        else if (a == "--context") { if (! value (current().context)) return false; current().hasContext = true; }
        else if (a == "--output") { if (! value (current().output)) return false; }
        else if (a == "--input") { if (! value (current().input)) return false; }
        else if (a == "--load-state") { if (! value (current().loadState)) return false; }
        else if (a == "--save-state") { if (! value (current().saveState)) return false; }
        else if (a == "--edit") { if (! value (text)) return false; current().edits.add (text); }
        else if (a == "--ara-clip")
        {
            velk::host::AraClip clip;
            if (! value (text)) return false;
            if (! velk::host::parseAraClip (text, clip))
            {
                error = "--ara-clip: expected START:OFFSET:DURATION:FILE, got " + text;
                return false;
            }
            current().araClips.push_back (clip);
        }
        else if (a == "--expect-items") { if (! number (d, 0, 1.0e6)) return false; current().expectItems = (int) d; }
        else if (a == "--sample-rate") { if (! number (o.sampleRate, 1000, 768000)) return false; }
        else if (a == "--block") { if (! number (d, 1, 65536)) return false; o.block = (int) d; }
        else if (a == "--channels") { if (! number (d, 1, 2)) return false; o.channels = (int) d; }
        else if (a == "--start") { if (! number (o.start, 0, 1.0e6)) return false; }
        else if (a == "--length") { if (! number (o.length, 0, 3600)) return false; }
        else if (a == "--tempo") { if (! number (o.tempo, 1, 999)) return false; }
        else if (a == "--ready-timeout") { if (! number (o.readyTimeout, 0, 3600)) return false; }
        else if (a == "--show-editor") { if (! number (o.showEditor, 0, 3600)) return false; }
        else if (a == "--at")
        {
            double at = 0;
            juce::String action;
            if (! value (text)) return false;
            if (! parseAction (text, at, action))
            {
                error = "--at: expected T:ACTION, got " + text;
                return false;
            }
            o.actionTexts.emplace_back (at, action);
        }
        else if (a == "--signature")
        {
            if (! value (text)) return false;
            o.numerator = text.upToFirstOccurrenceOf ("/", false, false).getIntValue();
            o.denominator = text.fromFirstOccurrenceOf ("/", false, false).getIntValue();
            if (! text.contains ("/") || o.numerator < 1 || o.numerator > 64 || o.denominator < 1 || o.denominator > 64)
            {
                error = "--signature: expected N/D, got " + text;
                return false;
            }
        }
        else if (a == "--offline") { o.offline = true; }
        else { error = "unknown argument " + a; return false; }
    }

    for (const auto& instance : o.instances)
    {
        if (instance.component.isEmpty())
        {
            error = "--component is required";
            return false;
        }
    }

    for (const auto& [at, text] : o.actionTexts)
    {
        Action action;
        action.atSample = (juce::int64) std::llround (at * o.sampleRate);
        const auto argument = text.fromFirstOccurrenceOf ("=", false, false);
        const bool numeric = argument.isNotEmpty() && argument.containsOnly ("0123456789.");
        if (text == "stop") action.kind = Action::stop;
        else if (text == "play") action.kind = Action::play;
        else if (text.startsWith ("seek=") && numeric) { action.kind = Action::seek; action.value = argument.getDoubleValue(); }
        else if (text.startsWith ("tempo=") && numeric && argument.getDoubleValue() >= 1 && argument.getDoubleValue() <= 999)
        {
            action.kind = Action::tempo;
            action.value = argument.getDoubleValue();
        }
        else
        {
            error = "--at: unknown action " + text;
            return false;
        }
        o.actions.push_back (action);
    }
    std::stable_sort (o.actions.begin(), o.actions.end(), [] (const Action& x, const Action& y) { return x.atSample < y.atSample; });

    return true;
}

// The host's transport. The quarter-note position follows a tempo map: every tempo change starts a
// segment at the timeline position where it happened, so positions after a change count beats at
// the new tempo from the beat reached at the change, and a seek back finds the earlier tempo.
class HostPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setTimeInSamples (samplePosition);
        info.setTimeInSeconds ((double) samplePosition / sampleRate);
        info.setBpm (tempoAt (samplePosition));
        info.setPpqPosition (ppqAt (samplePosition));
        info.setTimeSignature (TimeSignature { numerator, denominator });
        info.setIsPlaying (playing);
        return info;
    }

    void setTempoFrom (juce::int64 position, double newTempo)
    {
        const double ppq = ppqAt (position);
        // Segments after the new one are dropped: the map is the history up to this position.
        segments.erase (segments.upper_bound (position), segments.end());
        segments[position] = { position, ppq, newTempo };
    }

    double tempoAt (juce::int64 position) const { return segmentAt (position).second.tempo; }

    double ppqAt (juce::int64 position) const
    {
        const auto& segment = segmentAt (position).second;
        return segment.ppq + (double) (position - segment.anchor) / sampleRate * segment.tempo / 60.0;
    }

    juce::int64 samplePosition = 0;
    double sampleRate = 44100;
    int numerator = 4, denominator = 4;
    bool playing = true;

private:
    // A segment covers the positions from its key on; its quarter notes count from ppq at anchor.
    // The first one reaches back before the timeline's start, with quarter note 0 at sample 0.
    struct Segment { juce::int64 anchor = 0; double ppq = 0, tempo = 120; };
    std::map<juce::int64, Segment> segments { { std::numeric_limits<juce::int64>::min(), Segment {} } };

    const std::pair<const juce::int64, Segment>& segmentAt (juce::int64 position) const
    {
        return *std::prev (segments.upper_bound (position));
    }
};

int fail (const juce::String& message)
{
    std::cerr << "velk_host: " << message << std::endl;
    return 1;
}

// A path given on the command line, resolved as the system resolves it: from the working folder,
// each folder on the way followed where it leads, so that ".." after a linked folder goes up from
// where the link points (the framework's paths drop "name/.." as text, which names another file).
// The last part stays as given, unless it is "." or "..": a link there is followed, or not, by
// whatever opens it. Parts that do not exist yet (an output's folder) are taken as written.
juce::File fileArgument (const juce::String& path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path folder (path.toStdString());

    if (folder.is_relative())
        folder = fs::current_path (error) / folder;

    fs::path name = folder.filename();

    if (name.empty() || name == "." || name == "..")
        name.clear();
    else
        folder = folder.parent_path();

    auto resolved = fs::weakly_canonical (folder, error);

    if (error)
        resolved = folder.lexically_normal();

    if (! name.empty())
        resolved /= name;

    const auto text = resolved.string();
    return juce::File (juce::String::fromUTF8 (text.data(), (int) text.size()));
}

// A state is kilobytes, an engine's with the archives of many clips megabytes; this is far beyond
// either and within the int that a plug-in's setStateInformation takes.
constexpr juce::int64 maxStateBytes = 256 * 1024 * 1024;

// Counts the plug-in's reports that its state changed outside its parameters.
struct StateChangeCounter final : public juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (details.nonParameterStateChanged)
            ++count;
    }

    std::atomic<int> count { 0 };
};

struct Instance
{
    Instance() = default;
    Instance (const Instance&) = delete;

    // An ARA plug-in goes before its document controller, and its regions before it; regions leave
    // a plug-in only while it is not prepared, also when a failure ends the run early.
    ~Instance()
    {
        if (prepared)
            plugin->releaseResources();
        if (araDocument != nullptr)
            araDocument->detach();
        if (plugin != nullptr)
            plugin->removeListener (&stateChanges);
        plugin.reset();
    }

    InstanceOptions options;
    StateChangeCounter stateChanges;
    std::unique_ptr<velk::host::DirectAraDocument> araDocument;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<juce::AudioFormatReader> input;
    // The output's bytes until the end of the run, when they go to the file whole.
    juce::MemoryBlock outputBytes;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::int64 inputPosition = 0;
    bool prepared = false;
};

juce::String realPath (const juce::File& file)
{
    std::error_code error;
    const auto real = std::filesystem::canonical (file.getFullPathName().toStdString(), error);
    return error ? file.getFullPathName() : juce::String (real.string());
}

// The format finds a component by its description, in its folders' order, so for a bundle named by
// its path it may find another bundle of the same description first: one in the same folder, or
// one in the folder of a bundle named before it. That bundle's real path, found before any code is
// loaded; empty when the named bundle is the one found, or when none is (the load then says why).
juce::String otherBundleFoundFor (const juce::String& component)
{
    velk::au::ComponentEntry entry;
    const auto named = fileArgument (component);
    if (component.startsWith ("AudioUnit:") || ! velk::au::AudioUnitPluginFormat::findComponent (named.getFullPathName(), entry))
        return {};
    const auto found = realPath (entry.bundle);
    return found == realPath (named) ? juce::String() : found;
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (juce::AudioPluginFormatManager& formats, const Options& o,
                                                     const juce::String& component, juce::String& error)
{
    juce::PluginDescription description;
    description.pluginFormatName = velk::au::AudioUnitPluginFormat::getFormatName();
    description.fileOrIdentifier = component.startsWith ("AudioUnit:") ? component : fileArgument (component).getFullPathName();
    description.name = component;

    std::unique_ptr<juce::AudioPluginInstance> plugin;
    bool done = false;
    formats.createPluginInstanceAsync (description, o.sampleRate, o.block,
                                       [&] (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& text)
                                       {
                                           plugin = std::move (instance);
                                           error = text;
                                           done = true;
                                       });
    while (! done)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    return plugin;
}

// The readiness that an instance reports; instances without the property are ready.
velk::au::ReadinessRecord readinessOf (juce::AudioPluginInstance& plugin)
{
    velk::au::ReadinessRecord record;
    record.state = velk::au::readinessReady;
    if (auto* au = dynamic_cast<velk::au::AudioUnitPluginInstance*> (&plugin))
    {
        velk::au::ReadinessRecord answer;
        auto size = (std::uint32_t) sizeof (answer);
        if (au->getComponent().getProperty (velk::au::propertyReadiness, velk::au::scopeGlobal, 0, &answer, &size) == velk::au::statusOk
            && size == sizeof (answer))
            record = answer;
    }
    return record;
}

juce::String describe (const velk::au::ReadinessRecord& r)
{
    const char* state = r.state == velk::au::readinessReady ? "ready" : r.state == velk::au::readinessFailed ? "failed" : "loading";
    return juce::String (state) + ", " + juce::String (r.items) + " item(s)" + (r.connected != 0 ? ", connected" : ", not connected");
}

// Waits, running the message loop, until every instance reports itself ready with the items it is
// expected to have. A failed instance ends the wait at once.
juce::String waitUntilReady (std::vector<Instance>& instances, double timeoutSeconds)
{
    const double deadline = juce::Time::getMillisecondCounterHiRes() + timeoutSeconds * 1000.0;
    for (;;)
    {
        juce::String notReady;
        for (size_t i = 0; i < instances.size(); ++i)
        {
            const auto r = readinessOf (*instances[i].plugin);
            const auto who = "instance " + juce::String ((int) i + 1) + " (" + instances[i].options.component + ")";
            if (r.state == velk::au::readinessFailed)
                return who + " failed to get ready: " + describe (r);
            const int expected = instances[i].options.expectItems;
            if (r.state != velk::au::readinessReady || r.items < expected || (expected > 0 && r.connected == 0))
                notReady = who + " was not ready after " + juce::String (timeoutSeconds) + " s: " + describe (r)
                         + (instances[i].options.expectItems > 0 ? ", expected " + juce::String (instances[i].options.expectItems) + " item(s)" : juce::String());
        }
        if (notReady.isEmpty())
            return {};
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return notReady;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    }
}

// The query functions of the reference plug-in's modules loaded in this process (ReferenceQuery.h),
// each module once: those that a wrapper's engine loaded for the plug-in that it hosts.
std::vector<velk::ara::reference::QueryInstancesOnTrackFunction> loadedTrackQueries()
{
    std::vector<std::string> loaded;
    dl_iterate_phdr ([] (dl_phdr_info* info, std::size_t, void* names)
    {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != 0)
            static_cast<std::vector<std::string>*> (names)->push_back (info->dlpi_name);
        return 0;
    }, &loaded);

    std::vector<velk::ara::reference::QueryInstancesOnTrackFunction> queries;
    for (const auto& name : loaded)
    {
        // Modules stay loaded until the process ends: the function outlives this extra reference.
        void* handle = dlopen (name.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr)
            continue;

        // dlsym also searches the module's dependencies: only the module's own definition counts.
        void* symbol = dlsym (handle, velk::ara::reference::queryInstancesOnTrackName);
        Dl_info info {};
        if (symbol != nullptr && dladdr (symbol, &info) != 0 && info.dli_fname != nullptr && name == info.dli_fname)
        {
            const auto query = reinterpret_cast<velk::ara::reference::QueryInstancesOnTrackFunction> (symbol);
            if (std::find (queries.begin(), queries.end(), query) == queries.end())
                queries.push_back (query);
        }
        dlclose (handle);
    }
    return queries;
}

// The reference plug-in's query (ReferenceQuery.h): through the component's property when the
// instance is the plug-in itself; otherwise (a wrapper hosting it) through the query function of
// its loaded modules, on the plug-in instances that play the instance's track, named by its
// context. The answer as text (an object, or an array of the instances' objects), or the reason
// why there is none.
juce::String queryPlugin (const Instance& instance, const juce::String& command, bool& answered)
{
    answered = false;
    auto* au = dynamic_cast<velk::au::AudioUnitPluginInstance*> (instance.plugin.get());
    if (au == nullptr)
        return "not an Audio Unit";

    std::vector<char> buffer ((size_t) command.getNumBytesAsUTF8() + 1 + 65536, 0);
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        std::fill (buffer.begin(), buffer.end(), 0);
        std::memcpy (buffer.data(), command.toRawUTF8(), command.getNumBytesAsUTF8());
        auto size = (std::uint32_t) buffer.size();
        const auto status = au->getComponent().getProperty (velk::ara::reference::propertyReferenceQuery,
                                                            velk::au::scopeGlobal, 0, buffer.data(), &size);
        if (status == velk::au::statusBadSize && size > buffer.size())
        {
            buffer.resize (size);
            continue;
        }
        if (status == velk::au::statusUnknownProperty)
            break;
        if (status != velk::au::statusOk)
            return "no answer (status " + juce::String ((int) status) + ")";
        answered = true;
        return juce::String::fromUTF8 (buffer.data(), (int) size);
    }

    if (! instance.options.hasContext || instance.options.context.isEmpty())
        return "no answer: the plug-in has no query of its own, and without --context no track names the plug-in hosted in it";

    const auto queries = loadedTrackQueries();
    if (queries.empty())
        return "no answer: the plug-in has no query of its own, and no module of the reference plug-in is loaded";

    juce::Array<juce::var> answers;
    buffer.assign (1 << 20, 0);
    for (auto* query : queries)
    {
        const auto length = query (instance.options.context.toRawUTF8(), command.toRawUTF8(), buffer.data(), buffer.size());
        if (length >= buffer.size())
            return "no answer: an answer of " + juce::String ((juce::int64) length) + " bytes is too long";
        const auto parsed = juce::JSON::parse (juce::String::fromUTF8 (buffer.data(), (int) length));
        if (const auto* list = parsed.getArray())
            answers.addArray (*list);
    }
    answered = true;
    return juce::JSON::toString (answers, true);
}

// Whether the query's answer says that the command was taken: {"ok": true}, or an array of such
// answers with at least one.
bool answerIsOk (const juce::String& answer)
{
    const auto parsed = juce::JSON::parse (answer);
    if (const auto* list = parsed.getArray())
        return ! list->isEmpty() && std::all_of (list->begin(), list->end(), [] (const juce::var& a) { return (bool) a["ok"]; });
    return (bool) parsed["ok"];
}

// Makes each instance's edits and waits until the instance has reported the change of its state.
juce::String makeEdits (std::vector<Instance>& instances, double timeoutSeconds)
{
    for (size_t i = 0; i < instances.size(); ++i)
    {
        auto& instance = instances[i];
        for (const auto& edit : instance.options.edits)
        {
            const int before = instance.stateChanges.count.load();
            bool answered = false;
            const auto answer = queryPlugin (instance, edit, answered);
            std::cout << "edit of instance " << (i + 1) << ": " << edit << " -> " << answer.removeCharacters ("\r\n") << std::endl;
            if (! answered || ! answerIsOk (answer))
                return "instance " + juce::String ((int) i + 1) + " did not take the edit " + edit + ": " + answer;

            const double deadline = juce::Time::getMillisecondCounterHiRes() + timeoutSeconds * 1000.0;
            while (instance.stateChanges.count.load() == before)
            {
                if (juce::Time::getMillisecondCounterHiRes() >= deadline)
                    return "instance " + juce::String ((int) i + 1) + " reported no state change within "
                         + juce::String (timeoutSeconds) + " s after the edit " + edit;
                juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
            }
        }
    }
    return {};
}

void showEditors (std::vector<Instance>& instances, double seconds)
{
    // The framework sets an X error handler only in stand-alone applications; without a window
    // manager (a virtual display) some atoms that it asks for do not exist, and Xlib's default
    // handler would end the host on the first such error.
    using ErrorHandler = int (*) (void*, void*);
    if (auto* x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL))
        if (auto* setHandler = reinterpret_cast<ErrorHandler (*) (ErrorHandler)> (dlsym (x11, "XSetErrorHandler")))
            setHandler ([] (void*, void*) { return 0; });

    juce::OwnedArray<juce::DocumentWindow> windows;
    for (auto& instance : instances)
    {
        if (! instance.plugin->hasEditor())
            continue;
        auto* editor = instance.plugin->createEditorIfNeeded();
        if (editor == nullptr)
            continue;
        auto* window = windows.add (new juce::DocumentWindow (instance.plugin->getName(), juce::Colours::black, 0));
        window->setUsingNativeTitleBar (true);
        window->setContentNonOwned (editor, true);
        window->setVisible (true);
        std::cout << "window of " << instance.plugin->getName() << ": " << editor->getWidth() << "x" << editor->getHeight() << std::endl;
    }
    const double until = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
    while (juce::Time::getMillisecondCounterHiRes() < until)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    for (auto* window : windows)
        window->clearContentComponent();
    windows.clear();
    for (auto& instance : instances)
        delete instance.plugin->getActiveEditor();
}

int run (const Options& o)
{
    for (const auto& folder : o.searchFolders)
        velk::au::AudioUnitPluginFormat::addSearchFolder (fileArgument (folder));

    // A bundle named by its path is installed for this run: the format loads only what its folders
    // hold. Its folder comes before the user's and the system folder, so that a copy installed
    // there with the same description does not run in place of the one named.
    for (const auto& instance : o.instances)
        if (! instance.component.startsWith ("AudioUnit:"))
            velk::au::AudioUnitPluginFormat::addSearchFolder (fileArgument (instance.component).getParentDirectory(),
                                                              velk::au::AudioUnitPluginFormat::SearchOrder::beforeStandardFolders);

    juce::AudioPluginFormatManager formats;
    velk::au::addDefaultFormats (formats);
    juce::AudioFormatManager audioFormats;
    audioFormats.registerBasicFormats();

    std::vector<Instance> instances (o.instances.size());
    const auto set = o.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();

    for (size_t i = 0; i < instances.size(); ++i)
    {
        auto& instance = instances[i];
        instance.options = o.instances[i];
        const auto& io = instance.options;

        if (const auto other = otherBundleFoundFor (io.component); other.isNotEmpty())
            return fail ("could not load " + io.component + ": another bundle of its description is found first, "
                         + other + "; a process loads one bundle per description");

        juce::String error;
        instance.plugin = loadPlugin (formats, o, io.component, error);
        if (instance.plugin == nullptr)
            return fail ("could not load " + io.component + ": " + error);
        const auto& entry = dynamic_cast<const velk::au::AudioUnitPluginInstance&> (*instance.plugin).getEntry();
        std::cout << "loaded " << instance.plugin->getName() << " from " << realPath (entry.bundle) << std::endl;
        instance.plugin->addListener (&instance.stateChanges);

        auto layout = instance.plugin->getBusesLayout();
        for (auto& bus : layout.inputBuses)
            bus = set;
        for (auto& bus : layout.outputBuses)
            bus = set;
        if (! instance.plugin->setBusesLayout (layout))
            return fail ("the plug-in refuses " + juce::String (o.channels) + " channel(s)");

        if (io.hasContext)
        {
            juce::AudioProcessor::TrackProperties properties;
            properties.name = io.context;
            instance.plugin->updateTrackProperties (properties);
        }

        if (io.loadState.isNotEmpty())
        {
            // Through the bounded reader: a FIFO would block the host and a device would never end.
            juce::MemoryBlock state;
            if (! velk::text::readFileBytes (fileArgument (io.loadState), state, maxStateBytes))
                return fail ("cannot read the state file " + io.loadState + " (not a regular file of at most "
                             + juce::String (maxStateBytes / (1024 * 1024)) + " MiB)");
            instance.plugin->setStateInformation (state.getData(), (int) state.getSize());
        }

        if (! io.araClips.empty())
        {
            instance.araDocument = std::make_unique<velk::host::DirectAraDocument>();
            instance.araDocument->onDocumentChanged = [&counter = instance.stateChanges] { ++counter.count; };
            if (const auto reason = instance.araDocument->bind (*instance.plugin, io.araClips); reason.isNotEmpty())
                return fail ("cannot host " + io.component + " with an ARA document: " + reason);
        }

        if (io.input.isNotEmpty())
        {
            // Only a regular file: the framework's own file stream waits forever on a FIFO.
            if (auto stream = velk::text::openRegularFile (fileArgument (io.input)))
                instance.input.reset (audioFormats.createReaderFor (std::move (stream)));
            if (instance.input == nullptr)
                return fail ("cannot read the input file " + io.input + " (not a regular audio file)");
        }

        if (io.output.isNotEmpty())
        {
            // Into memory, and to the file whole at the end through the checked writer: the
            // framework's file stream drops failed writes, which on a full disk would leave a cut
            // file behind a successful run.
            auto stream = std::make_unique<juce::MemoryOutputStream> (instance.outputBytes, false);
            juce::WavAudioFormat wav;
            instance.writer.reset (wav.createWriterFor (stream.get(), o.sampleRate, (unsigned int) o.channels, 32, {}, 0));
            if (instance.writer == nullptr)
                return fail ("cannot write the output file " + io.output);
            stream.release();
        }
    }

    HostPlayHead head;
    head.sampleRate = o.sampleRate;
    head.setTempoFrom (0, o.tempo);
    head.numerator = o.numerator;
    head.denominator = o.denominator;
    head.samplePosition = (juce::int64) std::llround (o.start * o.sampleRate); // beyond 2^31 samples too

    for (auto& instance : instances)
    {
        instance.plugin->setPlayHead (&head);
        instance.plugin->setNonRealtime (o.offline);
        instance.plugin->prepareToPlay (o.sampleRate, o.block);
        instance.prepared = true;
    }

    const double waitStart = juce::Time::getMillisecondCounterHiRes();
    if (const auto notReady = waitUntilReady (instances, o.readyTimeout); notReady.isNotEmpty())
        return fail (notReady);
    std::cout << "ready after " << juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - waitStart) << " ms" << std::endl;

    if (const auto failed = makeEdits (instances, o.readyTimeout); failed.isNotEmpty())
        return fail (failed);

    if (o.showEditor > 0)
        showEditors (instances, o.showEditor);

    const auto total = (juce::int64) std::llround (o.length * o.sampleRate);
    juce::AudioBuffer<float> buffer (o.channels, o.block);
    juce::MidiBuffer midi;
    const double startMs = juce::Time::getMillisecondCounterHiRes();
    size_t nextAction = 0;

    for (juce::int64 played = 0; played < total;)
    {
        for (; nextAction < o.actions.size() && o.actions[nextAction].atSample <= played; ++nextAction)
        {
            const auto& action = o.actions[nextAction];
            switch (action.kind)
            {
                case Action::stop: head.playing = false; break;
                case Action::play: head.playing = true; break;
                case Action::seek: head.samplePosition = (juce::int64) std::llround (action.value * o.sampleRate); break;
                case Action::tempo: head.setTempoFrom (head.samplePosition, action.value); break;
            }
        }

        // A block ends where the next action falls, so that actions take effect on the sample.
        juce::int64 blockEnd = juce::jmin (total, played + (juce::int64) o.block);
        if (nextAction < o.actions.size())
            blockEnd = juce::jmin (blockEnd, o.actions[nextAction].atSample);
        const int n = (int) (blockEnd - played);

        for (auto& instance : instances)
        {
            buffer.setSize (o.channels, n, false, false, true);
            buffer.clear();
            if (instance.input != nullptr)
            {
                instance.input->read (&buffer, 0, n, instance.inputPosition, true, true);
                instance.inputPosition += n;
            }
            instance.plugin->processBlock (buffer, midi);
            if (instance.writer != nullptr && ! instance.writer->writeFromAudioSampleBuffer (buffer, 0, n))
                return fail ("cannot hold the output of " + instance.options.output + " in memory");
        }

        played += n;
        if (head.playing)
            head.samplePosition += n;

        if (! o.offline)
        {
            const double due = startMs + 1000.0 * (double) played / o.sampleRate;
            while (juce::Time::getMillisecondCounterHiRes() < due)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        }
    }

    const double renderMs = juce::Time::getMillisecondCounterHiRes() - startMs;

    for (auto& instance : instances)
    {
        instance.plugin->releaseResources();
        instance.prepared = false;

        if (instance.writer != nullptr)
        {
            // Destroying the writer completes the WAV header in memory.
            instance.writer.reset();
            if (! velk::text::writeFileBytes (fileArgument (instance.options.output), instance.outputBytes.getData(),
                                              instance.outputBytes.getSize()))
                return fail ("cannot write the output file " + instance.options.output + "; it is left as it was");
        }

        if (instance.options.saveState.isNotEmpty())
        {
            juce::MemoryBlock state;
            instance.plugin->getStateInformation (state);
            // Writing no bytes would delete the file: a state that was there stays.
            if (state.isEmpty())
                return fail ("the plug-in gave no state; the state file " + instance.options.saveState + " is left as it was");
            // Written whole or not at all: on a full disk the earlier state stays.
            if (! velk::text::writeFileBytes (fileArgument (instance.options.saveState), state.getData(), state.getSize()))
                return fail ("cannot write the state file " + instance.options.saveState + "; it is left as it was");
        }
    }

    for (size_t i = 0; i < instances.size(); ++i)
        std::cout << "state changes reported by instance " << (i + 1) << ": " << instances[i].stateChanges.count.load() << std::endl;

    instances.clear();
    std::cout << "played " << total << " samples in " << juce::String (renderMs, 1) << " ms" << std::endl;
    return 0;
}
}

int main (int argc, char* argv[])
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    if (args.contains ("--help") || args.contains ("-h"))
    {
        std::cout << usage;
        return 0;
    }

    Options options;
    juce::String error;

    if (! parseArguments (args, options, error))
    {
        std::cerr << "velk_host: " << error << "\n\n" << usage;
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI framework;
    return run (options);
}
