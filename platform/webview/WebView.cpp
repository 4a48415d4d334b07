/*
 * Shows pages from a resource provider as data URLs and carries batched events in both directions
 * between the page and native listeners. The page sends JSON messages as percent-encoded
 * navigations to the events prefix; pageAboutToLoad cancels them and hands them to receive, which
 * skips repeated batches, delivers each event to its listener and queues an acknowledgement.
 * Native events and acknowledgements leave through flush as one javascript: URL at a time. The
 * timer resends that URL with a growing delay until the page reports its number back in "got".
 * serve resets all sequence state for each new document, and every step can be traced to a file
 * named by an environment variable.
 */
#include "WebView.h"

#include "SafeText.h"
#include "VelkWebViewData.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace velk::webview
{
namespace
{
// The framework runs the web view in a child process: our own executable started again with this
// argument. That child reads its commands in a loop that never ends once the pipe from the parent
// is closed, so a parent that ends without closing the web view (a signal, a crash) would leave it
// spinning. The child asks the system to end it with its parent; this runs before main, in the
// child only.
const bool childEndsWithParent = []
{
    // Reads this process's arguments, which the system separates with NUL bytes.
    std::ifstream file ("/proc/self/cmdline", std::ios::binary);
    const std::string commandLine ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());

    // The NUL on both sides makes only a whole argument match, never part of a longer one.
    const auto argument = std::string (1, '\0') + "--juce-gtkwebkitfork-child" + std::string (1, '\0');

    if (commandLine.find (argument) == std::string::npos)
        return false;

    ::prctl (PR_SET_PDEATHSIG, SIGKILL);

    if (::getppid() == 1)   // the parent ended before the request was made
        ::_exit (0);

    return true;
}();

// Navigations under this prefix are resource requests, answered by serve.
const juce::String resourceRoot ("juce://juce.backend/");
// Navigations under this prefix carry the page's messages to receive.
const juce::String eventsPrefix ("juce://juce.events/");
// Events on this identifier only write trace lines and never reach listeners.
const juce::Identifier echoId ("__echo");

// Empty when the variable is unset.
juce::String environmentPath (const char* name)
{
    return juce::SystemStats::getEnvironmentVariable (name, {});
}

// A counter of the protocol; anything that is not a whole number in range reads as 0 (a cast of
// a double out of range would be undefined).
int intProperty (const juce::var& object, const char* key)
{
    const auto value = object.getProperty (key, {});

    if (value.isInt())
        return (int) value;

    // Int64 and double values are compared as doubles; strings, booleans and missing keys become
    // 0.0. For example 5e9 is beyond int's range and gives 0.
    const auto number = value.isInt64() ? (double) (juce::int64) value : value.isDouble() ? (double) value : 0.0;
    return (number >= 0.0 && number <= (double) std::numeric_limits<int>::max()) ? (int) number : 0;
}
}

//==============================================================================
Options Options::withNativeIntegrationEnabled() const
{
    // Each with-method returns a changed copy and leaves the original untouched, so calls can be
    // chained.
    auto copy = *this;
    copy.nativeIntegration = true;
    return copy;
}

Options Options::withKeepPageLoadedWhenBrowserIsHidden() const
{
    auto copy = *this;
    copy.keepPageLoadedWhenHidden = true;
    return copy;
}

Options Options::withResourceProvider (ResourceProvider provider) const
{
    auto copy = *this;
    copy.resourceProvider = std::move (provider);
    return copy;
}

Options Options::withEventListener (const juce::Identifier& eventId, EventListener listener) const
{
    auto copy = *this;
    // Keyed by the identifier's text; registering the same identifier again replaces the earlier
    // listener.
    copy.listeners[eventId.toString()] = std::move (listener);
    return copy;
}

//==============================================================================
namespace
{
juce::WebBrowserComponent::Options frameworkOptions (const velk::webview::Options& options)
{
    juce::WebBrowserComponent::Options result;
    // Only this setting is passed on to the framework's component.
    return options.keepPageLoadedWhenHidden ? result.withKeepPageLoadedWhenBrowserIsHidden() : result;
}
}

WebView::WebView (const velk::webview::Options& optionsIn)
    : juce::WebBrowserComponent (frameworkOptions (optionsIn)),
      options (optionsIn)
{
    // Read before the bridge script is built, because the script's echo flag depends on whether
    // tracing is on.
    const auto tracePath = environmentPath ("VELK_WEBVIEW_TRACE");

    if (tracePath.isNotEmpty())
        traceFile = juce::File::getCurrentWorkingDirectory().getChildFile (tracePath);

    bridgeScript = juce::String::fromUTF8 (VelkWebViewData::Bridge_js, VelkWebViewData::Bridge_jsSize)
                       .replace ("/*ECHO*/false", traceFile != juce::File() ? "true" : "false");

    const auto testScriptPath = environmentPath ("VELK_WEBVIEW_TEST_SCRIPT");

    // Loaded once here, then added before </body> of every HTML page served with native
    // integration.
    if (testScriptPath.isNotEmpty())
        testScript = juce::File::getCurrentWorkingDirectory().getChildFile (testScriptPath).loadFileAsString();
}

WebView::~WebView()
{
    // Stops the timer so no resend runs once the object is being destroyed.
    stopTimer();
}

juce::String WebView::getResourceProviderRoot()
{
    // The same prefix that pageAboutToLoad intercepts and serve strips.
    return resourceRoot;
}

//==============================================================================
bool WebView::pageAboutToLoad (const juce::String& url)
{
    // Messages are cancelled as navigations; the page stays where it is.
    if (url.startsWith (eventsPrefix))
    {
        receive (url.substring (eventsPrefix.length()));
        return false;
    }

    if (url.startsWith (resourceRoot))
    {
        // Answered after this navigation has been cancelled, so that the cancellation cannot
        // touch the navigation to the page.
        juce::MessageManager::callAsync ([safe = juce::WeakReference<WebView> (this), url]
        {
            if (safe != nullptr)
                safe->serve (url);
        });
        return false;
    }

    // Our own pages and the empty page the web view starts with; the page never goes elsewhere.
    return url == servedUrl || url == "about:blank" || url.startsWith ("javascript:");
}

// Puts the bridge right after the first "<head>" (6 is its length), or in front of the whole page
// when there is none. The tail goes before the last "</body>", or at the very end. For example
// "<head><title>" becomes "<head><script>B</script><title>".
juce::String WebView::insertBridge (const juce::String& html, const juce::String& bridge, const juce::String& tail)
{
    const auto script = "<script>" + bridge + "</script>";
    auto result = html;

    const auto head = result.indexOfIgnoreCase ("<head>");

    if (head >= 0)
        result = result.replaceSection (head + 6, 0, script);
    else
        result = script + result;

    if (tail.isNotEmpty())
    {
        const auto tailScript = "<script>" + tail + "</script>";
        const auto end = result.lastIndexOfIgnoreCase ("</body>");
        result = end >= 0 ? result.replaceSection (end, 0, tailScript) : result + tailScript;
    }

    return result;
}

void WebView::serve (const juce::String& url)
{
    const auto path = "/" + url.substring (resourceRoot.length()).upToFirstOccurrenceOf ("?", false, false)
                                                                 .upToFirstOccurrenceOf ("#", false, false);
    std::optional<Resource> resource;

    if (options.resourceProvider != nullptr)
        resource = options.resourceProvider (path);

    if (! resource.has_value())
    {
        // With no resource there is no navigation at all; the current page stays.
        trace ("drop no resource for " + path);
        return;
    }

    juce::MemoryBlock bytes (resource->data.data(), resource->data.size());
    auto mimeType = resource->mimeType;

    // The bridge goes only into HTML and only when native integration is enabled.
    if (options.nativeIntegration && mimeType.startsWithIgnoreCase ("text/html"))
    {
        const auto html = velk::text::decodeUtf8 (bytes.getData(), bytes.getSize());
        const auto withBridge = insertBridge (html, bridgeScript, testScript);
        bytes = juce::MemoryBlock (withBridge.toRawUTF8(), withBridge.getNumBytesAsUTF8());
    }

    // For example "text/css" becomes "text/css;charset=utf-8"; a type that already names a charset
    // is kept as it is.
    if (mimeType.startsWithIgnoreCase ("text/") && ! mimeType.containsIgnoreCase ("charset"))
        mimeType << ";charset=utf-8";

    // A new document starts both directions afresh.
    pendingNative.clear();
    pendingAck = 0;
    lastPageSeq = 0;
    nativeSeq = 0;
    nativeOutstanding = false;
    outstandingScript.clear();
    // A script still awaiting confirmation for the old document is abandoned along with its
    // events.
    stopTimer();

    // Stored before navigating, so pageAboutToLoad lets exactly this URL through.
    servedUrl = "data:" + mimeType + ";base64," + juce::Base64::toBase64 (bytes.getData(), bytes.getSize());
    goToURL (servedUrl);
}

//==============================================================================
std::optional<juce::String> WebView::decodePercentUtf8 (const juce::String& text)
{
    // Returns nullopt for a malformed escape, any character beyond ASCII, or bytes that are not
    // valid UTF-8.
    juce::MemoryOutputStream bytes;

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (c == '%')
        {
            const auto high = juce::CharacterFunctions::getHexDigitValue (p.getAndAdvance());
            // The low digit is read only after a valid high digit, so a trailing "%" or "%4" reads
            // at most the terminator and fails.
            const auto low = high >= 0 ? juce::CharacterFunctions::getHexDigitValue (p.getAndAdvance()) : -1;

            if (high < 0 || low < 0)
                return std::nullopt;

            // For example "%C3%A9" writes the two bytes C3 A9, which decode to one character.
            bytes.writeByte ((char) (high * 16 + low));
        }
        else if (c < 128)
        {
            bytes.writeByte ((char) c);
        }
        else
        {
            return std::nullopt;    // a URL is ASCII; anything else did not come from our script
        }
    }

    if (! velk::text::isValidUtf8 (bytes.getData(), bytes.getDataSize()))
        return std::nullopt;

    return juce::String::fromUTF8 ((const char*) bytes.getData(), (int) bytes.getDataSize());
}

juce::String WebView::percentEncode (const juce::String& text)
{
    static const char* hex = "0123456789ABCDEF";
    juce::String result;
    const auto* utf8 = text.toRawUTF8();
    const auto size = text.getNumBytesAsUTF8();
    // The worst case turns every byte into three characters.
    result.preallocateBytes (size * 3);

    for (size_t i = 0; i < size; ++i)
    {
        const auto byte = (unsigned char) utf8[i];

        // The unreserved characters of RFC 3986 are kept as they are; every other byte becomes %XX
        // in upper case, so "a b" becomes "a%20b".
        const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
                                || byte == '-' || byte == '_' || byte == '.' || byte == '~';
        if (unreserved)
            result << (char) byte;
        else
            result << '%' << hex[byte >> 4] << hex[byte & 15];
    }

    return result;
}

//==============================================================================
void WebView::receive (const juce::String& encoded)
{
    // The limit applies to the encoded length, before any decoding work.
    if (encoded.length() > maxMessageChars)
        return drop ("message too large (" + juce::String (encoded.length()) + " characters)");

    const auto text = decodePercentUtf8 (encoded);

    if (! text.has_value())
        return drop ("message not percent-encoded UTF-8");

    const auto message = velk::text::parseJson (*text);
    const auto* events = message.getProperty ("events", {}).getArray();

    if (! message.isObject() || events == nullptr)
        return drop ("message not a JSON object with events");

    // A missing or invalid seq reads as 0, so that batch is neither deduplicated nor acknowledged.
    const auto seq = intProperty (message, "seq");
    const auto got = intProperty (message, "got");

    trace ("recv seq " + juce::String (seq) + " got " + juce::String (got) + " events " + juce::String (events->size()));

    // A "got" equal to the outstanding script's number confirms it and ends its resends; any other
    // value leaves the resends running.
    if (nativeOutstanding && got == nativeSeq)
    {
        nativeOutstanding = false;
        outstandingScript.clear();
        stopTimer();
    }

    // A batch posted again after its acknowledgement got lost is acknowledged, not handled again.
    if (seq > 0 && seq <= lastPageSeq)
    {
        trace ("repeat seq " + juce::String (seq));
        pendingAck = seq;
        flush();
        return;
    }

    if (seq > 0)
        lastPageSeq = seq;

    if (const auto refused = intProperty (message, "dropped"); refused > 0)
    {
        counters.droppedByPage += refused;
        trace ("drop " + juce::String (refused) + " events refused by the page");
    }

    // Lets the loop notice when a listener has destroyed this object.
    const juce::WeakReference<WebView> safe (this);

    // What the listeners emit goes out in one script with the acknowledgement, after the batch.
    receiving = true;

    for (const auto& event : *events)
    {
        const auto* pair = event.getArray();

        // Each event must be a two-element array holding a string identifier and its payload as
        // JSON text.
        if (pair == nullptr || pair->size() != 2 || ! (*pair)[0].isString() || ! (*pair)[1].isString())
        {
            drop ("event not an [identifier, JSON text] pair");
            continue;
        }

        const auto eventId = (*pair)[0].toString();
        const auto payload = velk::text::parseJson ((*pair)[1].toString());

        if (payload.isVoid())
        {
            drop ("event on " + eventId.quoted() + " not JSON, or nested too deep");
            continue;
        }

        if (eventId == echoId.toString())
        {
            const auto* echoed = payload.getArray();

            if (echoed != nullptr && echoed->size() == 2)
                trace ("echo " + (*echoed)[0].toString() + " " + juce::JSON::toString ((*echoed)[1], true));

            continue;
        }

        const auto listener = options.listeners.find (eventId);

        if (listener == options.listeners.end() || listener->second == nullptr)
        {
            // Events with no listener are counted as ignored, not as dropped.
            ++counters.eventsIgnored;
            trace ("page " + eventId + " (no listener) " + juce::JSON::toString (payload, true));
            continue;
        }

        ++counters.eventsDelivered;
        trace ("page " + eventId + " " + juce::JSON::toString (payload, true));
        listener->second (payload);

        // Returns at once, leaving receiving set, because the object no longer exists.
        if (safe == nullptr)
            return;     // the listener closed the web view: nothing of it may be touched
    }

    // The acknowledgement is queued only after every event in the batch has been handled.
    if (seq > 0)
        pendingAck = seq;

    // Cleared before flush, so the acknowledgement and whatever listeners emitted leave in one
    // script.
    receiving = false;
    flush();
}

void WebView::emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& object)
{
    // A hidden view discards the event without counting it.
    if (! isVisible())
        return;

    // The queue is bounded: at the limit the oldest event is removed and counted.
    if (pendingNative.size() >= maxPendingNativeEvents)
    {
        pendingNative.remove (0);
        ++counters.nativeDropped;
    }

    pendingNative.add (juce::Array<juce::var> { eventId.toString(), object });
    trace ("native " + eventId.toString() + " " + juce::JSON::toString (object, true));
    flush();
}

void WebView::flush()
{
    // Nothing is sent while a batch is being handled, while a script awaits confirmation, or when
    // there is nothing to send. Queued items wait for the next flush, which receive calls after a
    // confirmation.
    if (receiving || nativeOutstanding || (pendingNative.isEmpty() && pendingAck == 0))
        return;

    juce::DynamicObject::Ptr message (new juce::DynamicObject());
    // Rises with every send; receive compares the page's "got" with it.
    message->setProperty ("n", ++nativeSeq);
    message->setProperty ("ack", pendingAck);
    message->setProperty ("events", pendingNative);
    pendingNative.clear();
    pendingAck = 0;

    // The framework's JSON writer escapes every character beyond ASCII, so the script is ASCII and
    // its percent-encoded form is exact.
    const auto script = "window.__JUCE__&&window.__JUCE__.bridge.deliver(" + juce::JSON::toString (juce::var (message.get()), true) + ")";
    // The trailing void(0) makes the script yield undefined, so the browser does not replace the
    // document with its result.
    outstandingScript = "javascript:" + percentEncode (script) + ";void(0)";
    nativeOutstanding = true;
    trace ("send n " + juce::String (nativeSeq) + " ack " + message->getProperty ("ack").toString()
           + " chars " + juce::String (outstandingScript.length()));
    goToURL (outstandingScript);
    // Each new script starts again from the base delay.
    resendDelayMs = resendAfterMs;
    startTimer (resendDelayMs);
}

void WebView::timerCallback()
{
    // The page has not confirmed the last script (it may have been replaced by a later navigation):
    // run it again; the page skips scripts it has already run and confirms them once more.
    if (nativeOutstanding)
    {
        trace ("resend n " + juce::String (nativeSeq));
        goToURL (outstandingScript);
        // The delay doubles on each resend, capped at maxResendAfterMs.
        resendDelayMs = juce::jmin (resendDelayMs * 2, maxResendAfterMs);
        startTimer (resendDelayMs);
    }
    else
        stopTimer();
}

void WebView::dropEvent (const juce::Identifier& eventId, const juce::var& payload, const juce::String& reason)
{
    // Records a native event refused by the caller as one drop, with its payload in the trace.
    drop ("event on " + eventId.toString().quoted() + " refused: " + reason + " " + juce::JSON::toString (payload, true));
}

//==============================================================================
void WebView::drop (const juce::String& reason)
{
    ++counters.dropped;
    trace ("drop " + reason);
}

void WebView::trace (const juce::String& line)
{
    // Appends one line per call and only while a trace file is set.
    if (traceFile != juce::File())
        traceFile.appendText (line + "\n", false, false, nullptr);
}
}
