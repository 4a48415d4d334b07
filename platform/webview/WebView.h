#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <vector>

// A web view with native integration on the framework's Linux web view, which offers only
// navigation, a navigation veto (pageAboutToLoad) and nothing to talk to the page with. This layer
// adds, in the framework's own terms:
//  - pages served from memory: a navigation to getResourceProviderRoot() + path asks the resource
//    provider for the path and shows its answer (delivered to the web view as a data: URL);
//  - window.__JUCE__.backend (emitEvent, addEventListener, removeEventListener), given to every
//    served HTML page by a script inserted at the start of its <head>;
//  - page-to-native events: the page's script sends batches through hidden iframes that navigate
//    to the scheme "juce"; the navigations are caught and cancelled in pageAboutToLoad;
//  - native-to-page events: javascript: URLs run in the current page.
//
// Both directions are flow-controlled: the page sends its next batch only when the native side has
// acknowledged the last one, and the native side sends its next script only when the page has
// confirmed the last one (navigations to javascript: URLs in quick succession may replace one
// another, and the web view's process stops reading its pipe while its own writes are blocked, so
// an unbounded stream either way could lose events or stall both processes).
//
// Text from the page is outside text: it is decoded and parsed through the project's guards (strict
// UTF-8, bounded JSON) and bounded in size; whatever fails is dropped and counted.
//
// Test hooks (environment, read once per web view; not user features):
//  - VELK_WEBVIEW_TRACE=<file>: appends one line per page event ("page <id> <json>"), per dropped
//    message ("drop <reason>"), per native event sent ("native <id> <json>") and per native event
//    the page received ("echo <id> <json>", the page sends back what it delivered to its listeners).
//  - VELK_WEBVIEW_TEST_SCRIPT=<file>: a script inserted at the end of every served HTML page.
namespace velk::webview
{
struct Resource
{
    std::vector<std::byte> data;
    juce::String mimeType;
};

using ResourceProvider = std::function<std::optional<Resource> (const juce::String& path)>;
using EventListener = std::function<void (const juce::var& payload)>;

class Options
{
public:
    // Gives served pages window.__JUCE__.backend.
    Options withNativeIntegrationEnabled() const;

    // Keeps the page loaded while the web view is hidden (the Linux web view always does).
    Options withKeepPageLoadedWhenBrowserIsHidden() const;

    // Serves getResourceProviderRoot() + path. Every origin may talk to the page's backend here
    // (the only pages are our own), so no origin is given.
    Options withResourceProvider (ResourceProvider provider) const;

    // Calls listener on the message thread with each object the page emits on eventId.
    Options withEventListener (const juce::Identifier& eventId, EventListener listener) const;

    bool nativeIntegration = false;
    bool keepPageLoadedWhenHidden = false;
    ResourceProvider resourceProvider;
    std::map<juce::String, EventListener> listeners;
};

class WebView : public juce::WebBrowserComponent,
                private juce::Timer
{
public:
    // (Options inside this class would name the framework's own.)
    explicit WebView (const velk::webview::Options& options);
    ~WebView() override;

    // "juce://juce.backend/": navigate to it followed by a path to show a resource.
    static juce::String getResourceProviderRoot();

    // Sends the event to the page's listeners of eventId; dropped while the web view is not visible.
    void emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& object);

    // For a listener that refuses an event it was given (say, a field of the wrong kind): counted
    // and traced as a drop, like the messages and events that the bridge itself turns away.
    void dropEvent (const juce::Identifier& eventId, const juce::var& payload, const juce::String& reason);

    // What reached the native side and what was turned away, for tests and diagnostics.
    struct Counters
    {
        int eventsDelivered = 0;    // page events handed to a listener
        int eventsIgnored = 0;      // page events for an identifier without a listener
        int dropped = 0;            // messages or events rejected as malformed, too large or too deep,
                                    // or refused by their listener
        int droppedByPage = 0;      // events the page's script refused (too large, queue full)
        int nativeDropped = 0;      // native events dropped because the page did not take them
    };
    const Counters& getCounters() const noexcept { return counters; }

    // Limits. A settings page's events are a few hundred bytes; these leave room for far more.
    static constexpr int maxMessageChars = 1 << 20;          // one page message, percent-encoded
    static constexpr int maxPendingNativeEvents = 256;        // native events waiting for the page
    // An unconfirmed script is run again after this, then after twice as long each time, up to a
    // minute. Rarely: loading a javascript: URL cancels the frames' navigations that are still on
    // their way, which carry the page's messages (the page posts those again).
    static constexpr int resendAfterMs = 10000;
    static constexpr int maxResendAfterMs = 60000;

    bool pageAboutToLoad (const juce::String& newURL) override;

    // The page's HTML with the bridge (and the test script, when given) inserted; exposed for tests.
    static juce::String insertBridge (const juce::String& html, const juce::String& bridge, const juce::String& tail);

    // Decodes %XX escapes into bytes and those as strict UTF-8; nullopt on a bad escape or bad UTF-8.
    static std::optional<juce::String> decodePercentUtf8 (const juce::String& text);

    // Percent-encodes every byte of the UTF-8 form but the unreserved characters.
    static juce::String percentEncode (const juce::String& text);

private:
    void serve (const juce::String& url);
    void receive (const juce::String& encoded);
    void flush();
    void timerCallback() override;
    void trace (const juce::String& line);
    void drop (const juce::String& reason);

    velk::webview::Options options;
    juce::String bridgeScript;
    juce::String testScript;
    juce::File traceFile;

    juce::String servedUrl;                 // the data: URL of the page on show
    juce::Array<juce::var> pendingNative;   // [eventId, object] pairs waiting to be sent
    int pendingAck = 0;                     // page batch to acknowledge with the next script
    int lastPageSeq = 0;                    // last page batch handled
    int nativeSeq = 0;                      // number of the last script sent
    bool nativeOutstanding = false;         // that script is not confirmed yet
    bool receiving = false;                 // a page message is being handled
    juce::String outstandingScript;
    int resendDelayMs = resendAfterMs;
    Counters counters;

    JUCE_DECLARE_WEAK_REFERENCEABLE (WebView)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebView)
};
}
