// velk_host: a headless audio-unit host. It loads one component the way a DAW does (through the
// plug-in format "AudioUnit", asynchronously), sets the context name, restores a state, prepares,
// plays a span of the timeline with a tempo and a time signature in real-time pacing or offline,
// writes the output to a WAV file and saves the state.

#include <AudioUnitHosting.h>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdio>
#include <iostream>

namespace
{
// Printed to standard output for --help or -h, and to standard error after the message of any bad
// argument.
const char* const usage = R"(velk_host: loads a component bundle and plays it.

Usage: velk_host --component <bundle or identifier> [options]

  --component X        a bundle folder (.../Name.component) or a plug-in identifier
                       ("AudioUnit:Effects/aufx,Subt,Manu") looked up in the Components folders
  --search-folder DIR  a further folder searched for identifiers (may be given more than once)
  --context NAME       the context (track) name given to the plug-in
  --sample-rate HZ     sample rate (default 44100)
  --block N            largest block in samples (default 512)
  --channels N         1 or 2 channels in and out (default 2)
  --start SECONDS      timeline position of the first sample played (default 0)
  --length SECONDS     length of the span played (default 1)
  --tempo BPM          tempo reported to the plug-in (default 120)
  --signature N/D      time signature reported to the plug-in (default 4/4)
  --offline            render as fast as possible with the offline flag set
                       (default: real-time pacing, one block per block duration)
  --input FILE         an audio file fed to the plug-in's input from its start (default silence)
  --output FILE        the WAV file (32-bit float) that receives the output
  --load-state FILE    restores the plug-in's state from the file before preparing
  --save-state FILE    writes the plug-in's state to the file after playing (a plug-in
                       that gives no state is a failure, and the file stays as it was)
  --help               shows this text

Exit status: 0 done, 1 the plug-in or a file failed (the reason on standard error), 2 bad arguments.
)";

// The parsed command line, with defaults that match the usage text; hasContext tells an empty
// --context apart from no --context at all.
struct Options
{
    // Paths and the component are kept as typed; run resolves every path against the current
    // working directory.
    juce::String component, context, output, input, loadState, saveState;
    juce::StringArray searchFolders;
    double sampleRate = 44100, start = 0, length = 1, tempo = 120;
    // Block and channel counts are read as doubles by the same number check and then truncated, so
    // "--block 512.9" gives 512.
    int block = 512, channels = 2, numerator = 4, denominator = 4;
    bool offline = false, hasContext = false;
};

// Walks the arguments once, left to right. A repeated option overwrites the earlier value, except
// --search-folder, which accumulates. The first problem stops the walk and leaves its text in
// error, and main then exits with status 2. Options may come in any order, because the required
// --component is checked only after the loop.
bool parseArguments (const juce::StringArray& args, Options& o, juce::String& error)
{
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        // Takes the next argument as the value and advances i past it, so the loop does not read
        // it as an option; an option given last fails with "needs a value".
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
        // The range is inclusive at both ends: "--tempo 1" and "--tempo 999" pass, "--tempo 0"
        // fails, and "--sample-rate 500" fails because of the 1000 floor.
        auto number = [&] (double& out, double low, double high)
        {
            juce::String text;
            if (! value (text))
                return false;
            // A value must be non-empty and use only digits, a point, signs and exponent letters,
            // so "120bpm" is refused before its range is checked.
            if (! text.containsOnly ("0123456789.-+eE") || text.isEmpty()
                || text.getDoubleValue() < low || text.getDoubleValue() > high)
            {
                error = a + ": bad number " + text;
                return false;
            }
            out = text.getDoubleValue();
            return true;
        };

        // Scratch values for the options that convert or collect: --block and --channels go
        // through d, and --search-folder and --signature go through text.
        double d = 0;
        juce::String text;

        if (a == "--component") { if (! value (o.component)) return false; }
        else if (a == "--search-folder") { if (! value (text)) return false; o.searchFolders.add (text); }
        else if (a == "--context") { if (! value (o.context)) return false; o.hasContext = true; }
        else if (a == "--output") { if (! value (o.output)) return false; }
        else if (a == "--input") { if (! value (o.input)) return false; }
        else if (a == "--load-state") { if (! value (o.loadState)) return false; }
        else if (a == "--save-state") { if (! value (o.saveState)) return false; }
        else if (a == "--sample-rate") { if (! number (o.sampleRate, 1000, 768000)) return false; }
        else if (a == "--block") { if (! number (d, 1, 65536)) return false; o.block = (int) d; }
        else if (a == "--channels") { if (! number (d, 1, 2)) return false; o.channels = (int) d; }
        else if (a == "--start") { if (! number (o.start, 0, 1.0e6)) return false; }
        else if (a == "--length") { if (! number (o.length, 0, 3600)) return false; }
        else if (a == "--tempo") { if (! number (o.tempo, 1, 999)) return false; }
        else if (a == "--signature")
        {
            if (! value (text)) return false;
            // "3/8" gives 3 and 8; "7" gives numerator 7 and denominator 0, and the contains check
            // below refuses it in any case.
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

    if (o.component.isEmpty())
    {
        error = "--component is required";
        return false;
    }

    return true;
}

// Reports a position derived only from samplePosition, the sample rate and the tempo, always as
// playing. run sets the fields before preparing and advances samplePosition after each block. At
// 44100 Hz and 120 BPM, sample 88200 is 2 seconds and 4 quarter notes.
class HostPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setTimeInSamples (samplePosition);
        info.setTimeInSeconds ((double) samplePosition / sampleRate);
        info.setBpm (tempo);
        info.setPpqPosition ((double) samplePosition / sampleRate * tempo / 60.0);
        info.setTimeSignature (TimeSignature { numerator, denominator });
        info.setIsPlaying (true);
        return info;
    }

    // 64-bit, so long timelines fit; run starts it at --start converted to samples.
    juce::int64 samplePosition = 0;
    double sampleRate = 44100, tempo = 120;
    int numerator = 4, denominator = 4;
};

// Prints the message with the program prefix to standard error and gives exit status 1, so callers
// can write "return fail (...)".
int fail (const juce::String& message)
{
    std::cerr << "velk_host: " << message << std::endl;
    return 1;
}

// Loads the plug-in and sets its layout, context and state, in that order. It then opens the input
// and output files, prepares, plays every block and saves the state. Every failure returns 1
// through fail at the step that failed.
int run (const Options& o)
{
    // Search folders must be registered before the instance is created, because the format looks
    // identifiers up in them.
    for (const auto& folder : o.searchFolders)
        velk::au::AudioUnitPluginFormat::addSearchFolder (juce::File::getCurrentWorkingDirectory().getChildFile (folder));

    juce::AudioPluginFormatManager formats;
    velk::au::addDefaultFormats (formats);

    juce::PluginDescription description;
    description.pluginFormatName = velk::au::AudioUnitPluginFormat::getFormatName();
    // An "AudioUnit:" identifier passes unchanged. Anything else is a bundle path made absolute
    // against the working directory, and getChildFile keeps a path that is already absolute.
    description.fileOrIdentifier = o.component.startsWith ("AudioUnit:")
                                       ? o.component
                                       : juce::File::getCurrentWorkingDirectory().getChildFile (o.component).getFullPathName();
    description.name = o.component;

    std::unique_ptr<juce::AudioPluginInstance> plugin;
    juce::String error;
    bool done = false;

    // Creation is asynchronous and the callback fills the locals by reference. Those locals must
    // outlive the callback, which the wait loop below ensures.
    formats.createPluginInstanceAsync (description, o.sampleRate, o.block,
                                       [&] (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& text)
                                       {
                                           plugin = std::move (instance);
                                           error = text;
                                           done = true;
                                       });

    // Runs the message loop in 10 ms slices until the callback has fired. There is no timeout, so
    // a plug-in that never finishes loading keeps the host waiting.
    while (! done)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

    // Either the callback's error text or an empty text follows the name.
    if (plugin == nullptr)
        return fail ("could not load " + o.component + ": " + error);

    std::cout << "loaded " << plugin->getName() << std::endl;

    // Every input and every output bus gets the same channel set. A plug-in without input buses is
    // therefore asked only about its outputs.
    auto layout = plugin->getBusesLayout();
    const auto set = o.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    for (auto& bus : layout.inputBuses)
        bus = set;
    for (auto& bus : layout.outputBuses)
        bus = set;
    if (! plugin->setBusesLayout (layout))
        return fail ("the plug-in refuses " + juce::String (o.channels) + " channel(s)");

    // The name is sent only when --context was given, so "--context ''" still sends an empty name.
    if (o.hasContext)
    {
        juce::AudioProcessor::TrackProperties properties;
        properties.name = o.context;
        plugin->updateTrackProperties (properties);
    }

    // The state is applied after the layout and the context and before prepareToPlay, so the
    // plug-in prepares with the restored state.
    if (o.loadState.isNotEmpty())
    {
        juce::MemoryBlock state;
        if (! juce::File::getCurrentWorkingDirectory().getChildFile (o.loadState).loadFileAsData (state))
            return fail ("cannot read the state file " + o.loadState);
        plugin->setStateInformation (state.getData(), (int) state.getSize());
    }

    juce::AudioFormatManager audioFormats;
    audioFormats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> input;

    if (o.input.isNotEmpty())
    {
        // A null reader means the file could not be opened or no registered format (WAV, AIFF and
        // the other basic formats) recognises it.
        input.reset (audioFormats.createReaderFor (juce::File::getCurrentWorkingDirectory().getChildFile (o.input)));
        if (input == nullptr)
            return fail ("cannot read the input file " + o.input);
    }

    std::unique_ptr<juce::AudioFormatWriter> writer;

    if (o.output.isNotEmpty())
    {
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (o.output);
        // A file output stream in this framework appends to an existing file, so the old file is
        // deleted first to start from an empty one.
        file.deleteFile();
        auto stream = file.createOutputStream();
        if (stream == nullptr)
            return fail ("cannot write the output file " + o.output);
        juce::WavAudioFormat wav;
        // With the WAV format, 32 bits means float samples, as the usage text says; the writer is
        // given the raw stream pointer.
        writer.reset (wav.createWriterFor (stream.get(), o.sampleRate, (unsigned int) o.channels, 32, {}, 0));
        if (writer == nullptr)
            return fail ("cannot write the output file " + o.output);
        // Ownership moves to the writer only once the writer exists; on the failure path just
        // above, the unique_ptr still deletes the stream.
        stream.release();
    }

    HostPlayHead head;
    head.sampleRate = o.sampleRate;
    head.tempo = o.tempo;
    head.numerator = o.numerator;
    head.denominator = o.denominator;
    head.samplePosition = (juce::int64) std::llround (o.start * o.sampleRate); // beyond 2^31 samples too
    // The play head, the offline flag and the prepare call all come before the first processBlock,
    // so the first block already sees the start position.
    plugin->setPlayHead (&head);
    plugin->setNonRealtime (o.offline);
    plugin->prepareToPlay (o.sampleRate, o.block);

    // The span is rounded to whole samples; --length 0 plays no block and writes an empty WAV
    // file.
    const auto total = (juce::int64) std::llround (o.length * o.sampleRate);
    // One buffer serves as input and output, with the same channel count as the bus layout chosen
    // above.
    juce::AudioBuffer<float> buffer (o.channels, o.block);
    juce::MidiBuffer midi;
    const double startMs = juce::Time::getMillisecondCounterHiRes();
    juce::int64 inputPosition = 0;

    for (juce::int64 played = 0; played < total;)
    {
        // Every block is --block samples except the last. For 1 second at 44100 Hz with 512-sample
        // blocks, that is 86 full blocks (44032 samples) and a last block of 68.
        const int n = (int) juce::jmin ((juce::int64) o.block, total - played);
        // Shrinking for the last block keeps the allocation; clearing gives silence without an
        // input, and also where a short input file stops filling.
        buffer.setSize (o.channels, n, false, false, true);
        buffer.clear();

        if (input != nullptr)
        {
            // Reading continues where the last block stopped. Past the end of the file the reader
            // supplies zeros, so a short input fades into silence.
            input->read (&buffer, 0, n, inputPosition, true, true);
            inputPosition += n;
        }

        // Processing runs in place, with an empty MIDI buffer for every block.
        plugin->processBlock (buffer, midi);

        if (writer != nullptr)
            writer->writeFromAudioSampleBuffer (buffer, 0, n);

        played += n;
        // The position moves only after the block, so the next block reports the timeline position
        // of its own first sample.
        head.samplePosition += n;

        if (! o.offline)
        {
            // Each deadline is measured from the start rather than from the previous block, so
            // lateness does not add up. At 44100 Hz, 512 samples are due every 11.6 ms, and the
            // message loop keeps running while the host waits.
            const double due = startMs + 1000.0 * (double) played / o.sampleRate;
            while (juce::Time::getMillisecondCounterHiRes() < due)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        }
    }

    // Resetting the writer finishes the WAV file before the state is saved, so the output is
    // complete even if saving fails below.
    plugin->releaseResources();
    writer.reset();

    if (o.saveState.isNotEmpty())
    {
        juce::MemoryBlock state;
        // The state is taken after playing, so it includes anything the plug-in changed during the
        // span.
        plugin->getStateInformation (state);
        // Writing no bytes would delete the file: a state that was there stays.
        if (state.isEmpty())
            return fail ("the plug-in gave no state; the state file " + o.saveState + " is left as it was");
        if (! juce::File::getCurrentWorkingDirectory().getChildFile (o.saveState).replaceWithData (state.getData(), state.getSize()))
            return fail ("cannot write the state file " + o.saveState);
    }

    // The plug-in is destroyed while the play head it was given still exists.
    plugin.reset();
    std::cout << "played " << total << " samples" << std::endl;
    return 0;
}
}

int main (int argc, char* argv[])
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    // Checked before parsing: any argument equal to --help or -h shows the usage and exits 0, even
    // when it stands where a value was expected.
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

    // The framework is initialised only after the arguments are accepted; run needs it for the
    // message manager and for asynchronous loading.
    juce::ScopedJuceInitialiser_GUI framework;
    return run (options);
}
