// Velk for Live: the companion program. One window whose content is the settings page in a web
// view; the page shows what the native side sends it as one "state" event and reports every user
// action as an event on the channel "velk", which this file carries out against the installer
// library and the updater. Everything runs on the message thread.
#include "AppData.h"
#include "Installer.h"
#include "SyncStatus.h"
#include "Updater.h"
#include "VelkFonts.h"
#include "WebView.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The two Work Sans faces are the ones the engine embeds (one build of the font files).
namespace BinaryData = VelkFonts;

namespace
{
const juce::Colour background (0xffa5a5a5);

const juce::String version (VELK_APP_VERSION);
const juce::Identifier channel ("velk");

//==============================================================================
// The fields of a page event, read by key. A missing key reads as empty text, false or 0. A key
// whose value is of another kind makes the event malformed, and a malformed event is dropped whole:
// read as false, the text "true" would switch a plug-in off and have its wrapper deleted. Only a
// broken or altered page sends one.
class EventFields
{
public:
    explicit EventFields (const juce::var& eventToRead) : event (eventToRead) {}

    juce::String text (const char* key)
    {
        const auto* value = find (key);

        if (value == nullptr || value->isString())
            return value != nullptr ? value->toString() : juce::String();

        refuse (key, "text");
        return {};
    }

    bool flag (const char* key)
    {
        const auto* value = find (key);

        if (value == nullptr || value->isBool())
            return value != nullptr && (bool) *value;

        refuse (key, "a bool");
        return false;
    }

    int integer (const char* key)
    {
        const auto* value = find (key);

        if (value == nullptr)
            return 0;

        if (value->isInt() || value->isInt64())
            return (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(),
                                       (juce::int64) std::numeric_limits<int>::max(), (juce::int64) *value);

        // The page sends JavaScript numbers; one beyond the integers must not overflow the cast.
        if (value->isDouble() && ! std::isnan ((double) *value))
            return (int) juce::jlimit ((double) std::numeric_limits<int>::min(), (double) std::numeric_limits<int>::max(), (double) *value);

        refuse (key, "a number");
        return 0;
    }

    // Why the event is malformed: its first field of the wrong kind; empty when none is.
    const juce::String& problem() const noexcept { return firstProblem; }

private:
    const juce::var* find (const char* key) const
    {
        const auto* object = event.getDynamicObject();
        return object != nullptr && object->hasProperty (key) ? &object->getProperty (key) : nullptr;
    }

    void refuse (const char* key, const char* kind)
    {
        if (firstProblem.isEmpty())
            firstProblem = juce::String ("\"") + key + "\" is not " + kind;
    }

    const juce::var& event;
    juce::String firstProblem;
};

//==============================================================================
// Opens a file with the desktop's default application for it. The opener gets the path as one
// argument of its own, never through a shell, which would read quotes, "$" and backquotes in the
// install folder's name as commands. It starts in a session of its own, as a launched application
// does, with none of the program's descriptors; a thread of its own waits for it, so that an opener
// that has ended leaves nothing behind, however often the user clicks.
void openWithDefaultApplication (const juce::File& file)
{
   #if JUCE_MAC
    const char* const opener = "open";
   #else
    const char* const opener = "xdg-open";
   #endif

    const std::string path = file.getFullPathName().toStdString();
    char* const arguments[] = { const_cast<char*> (opener), const_cast<char*> (path.c_str()), nullptr };

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init (&actions);
    posix_spawnattr_init (&attributes);
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
   #if JUCE_LINUX
    posix_spawn_file_actions_addclosefrom_np (&actions, STDERR_FILENO + 1);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSID);
   #endif

    pid_t child = -1;

    if (posix_spawnp (&child, opener, &actions, &attributes, arguments, environ) == 0)
    {
        std::thread ([child]
        {
            while (::waitpid (child, nullptr, 0) < 0 && errno == EINTR) {}
        }).detach();
    }

    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);
}

//==============================================================================
juce::String fontFaceRule (const void* data, int size, int weight)
{
    return "@font-face{font-family:'Work Sans';font-weight:" + juce::String (weight)
           + ";src:url(data:font/ttf;base64," + juce::Base64::toBase64 (data, (size_t) size)
           + ") format('truetype');}";
}

juce::String fontFaceCss()
{
    return fontFaceRule (BinaryData::WorkSansMedium_ttf, BinaryData::WorkSansMedium_ttfSize, 500)
           + fontFaceRule (BinaryData::WorkSansSemiBold_ttf, BinaryData::WorkSansSemiBold_ttfSize, 600);
}

//==============================================================================
class MainComponent : public juce::Component,
                      public juce::Timer
{
public:
    MainComponent()
        : userSettings (velk::installer::Settings::load()),
          browser (velk::webview::Options{}
                       .withNativeIntegrationEnabled()
                       .withKeepPageLoadedWhenBrowserIsHidden()
                       .withResourceProvider ([this] (const juce::String& path) { return provide (path); })
                       .withEventListener (channel, [this] (const juce::var& event) { handlePageEvent (event); }))
    {
        addAndMakeVisible (browser);
        browser.goToURL (velk::webview::WebView::getResourceProviderRoot() + "index.html");
        setSize (420, 360);
    }

    ~MainComponent() override = default;

    void paint (juce::Graphics& g) override
    {
        g.fillAll (background);
    }

    void resized() override
    {
        browser.setBounds (getLocalBounds());
    }

    void timerCallback() override
    {
        // The wrappers wait for Live to quit; while it runs there is nothing to try.
        if (velk::installer::isLiveRunning())
            return;

        applyReport (velk::installer::sync (userSettings));
    }

    // Sends the page everything it shows, once it has said that it is loaded.
    void sendState()
    {
        if (! ready)
            return;

        juce::Array<juce::var> plugins;

        for (const auto& plugin : velk::installer::scan (userSettings))
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("id", plugin.id);
            entry->setProperty ("name", plugin.name);
            entry->setProperty ("manufacturer", plugin.manufacturer);
            entry->setProperty ("enabled", plugin.enabled);
            entry->setProperty ("installed", plugin.installed);
            plugins.add (juce::var (entry));
        }

        auto* state = new juce::DynamicObject();
        state->setProperty ("automatic", userSettings.automatic);
        state->setProperty ("plugins", plugins);
        state->setProperty ("status", status);
        state->setProperty ("problem", problem);
        state->setProperty ("version", version);
        state->setProperty ("autoUpdates", velk::updater::automaticChecks());

        browser.emitEventIfBrowserIsVisible ("state", juce::var (state));
    }

    // Turns a sync's report into the status under the page; retries while wrappers wait for Live
    // to quit.
    void applyReport (const velk::installer::SyncReport& report)
    {
        const auto outcome = velk::app::syncStatus (report);
        status = outcome.status;
        problem = outcome.problem;
        sendState();

        if (outcome.retry)
            startTimer (2000);
        else
            stopTimer();
    }

    velk::installer::Settings userSettings;
    juce::String status;
    bool problem = false;
    bool ready = false;
    velk::webview::WebView browser;

private:
    std::optional<velk::webview::Resource> provide (const juce::String& path)
    {
        if (path != "/" && path != "/index.html")
            return std::nullopt;

        const auto page = juce::String::fromUTF8 (AppData::ui_html, AppData::ui_htmlSize)
                              .replace ("/*FONTS*/", fontFaceCss());

        const auto* bytes = reinterpret_cast<const std::byte*> (page.toRawUTF8());
        return velk::webview::Resource { { bytes, bytes + page.getNumBytesAsUTF8() }, "text/html" };
    }

    // Settings change only once they are on disk. What cannot be saved (an identifier that settings
    // cannot hold, a file that cannot be written) leaves them as they were, and the page shows the
    // settings as they are, with the problem.
    bool saveSettings (const velk::installer::Settings& changed)
    {
        if (! changed.save())
        {
            status = "Something went wrong: the settings could not be saved.";
            problem = true;
            sendState();
            return false;
        }

        userSettings = changed;
        return true;
    }

    void handlePageEvent (const juce::var& event)
    {
        // Every field that the event's type uses is read before anything is done, so that a
        // malformed event changes nothing.
        EventFields fields (event);
        const auto type = fields.text ("type");
        const auto id = type == "plugin" ? fields.text ("id") : juce::String();
        const auto on = (type == "automatic" || type == "plugin" || type == "autoUpdates") && fields.flag ("on");
        const auto value = type == "height" ? fields.integer ("value") : 0;

        if (fields.problem().isNotEmpty())
            return browser.dropEvent (channel, event, fields.problem());

        if (type == "ready")
        {
            ready = true;
            sendState();
        }
        else if (type == "height")
        {
            const auto height = juce::jlimit (200, 900, value);

            if (auto* window = findParentComponentOfClass<juce::DocumentWindow>())
                window->setContentComponentSize (getWidth(), height);
        }
        else if (type == "automatic")
        {
            auto changed = userSettings;
            changed.automatic = on;

            if (! saveSettings (changed))
                return;

            velk::installer::setAutomatic (userSettings.automatic);
            status = {};
            sendState();
        }
        else if (type == "plugin")
        {
            auto changed = userSettings;
            changed.disabled.removeString (id);

            if (! on)
                changed.disabled.add (id);

            if (! saveSettings (changed))
                return;

            applyReport (velk::installer::sync (userSettings));
        }
        else if (type == "checkUpdates")
        {
            velk::updater::checkNow();
        }
        else if (type == "autoUpdates")
        {
            velk::updater::setAutomaticChecks (on);
            sendState();
        }
        else if (type == "notices")
        {
            openWithDefaultApplication (velk::installer::appBundle().getChildFile ("Contents/Resources/Third-Party Notices.txt"));
        }
        else if (type == "scan")
        {
            applyReport (velk::installer::sync (userSettings));

            if (status.isEmpty())
                status = "All up to date: no new ARA plugins.";

            sendState();
        }
    }

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};

//==============================================================================
class MainWindow : public juce::DocumentWindow
{
public:
    MainWindow()
        : juce::DocumentWindow ("Velk for Live", background,
                                juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true)
    {
        setUsingNativeTitleBar (true);
    }

    void closeButtonPressed() override
    {
        juce::JUCEApplication::getInstance()->systemRequestedQuit();
    }

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};

//==============================================================================
class VelkApp : public juce::JUCEApplication
{
public:
    ~VelkApp() override
    {
        mainWindow = nullptr;
    }

    const juce::String getApplicationName() override    { return "Velk for Live"; }
    const juce::String getApplicationVersion() override { return version; }

    // One instance per user is kept by the lock in the user's own home below, not by the
    // framework's: on Linux its lock lies in /var/tmp, one for the whole machine, so that a second
    // user (or a second test home) could not start the program at all.
    bool moreThanOneInstanceAllowed() override          { return true; }

    void initialise (const juce::String&) override
    {
        // A second start ends at once, before it shows anything; the running one does nothing on it.
        // A lock that cannot be taken at all (say, an unwritable home) does not keep the user out.
        instanceLock = std::make_unique<velk::installer::UserLock> (velk::installer::instanceLockFile(),
                                                                    velk::installer::UserLock::Wait::never);

        if (instanceLock->outcome() == velk::installer::UserLock::Outcome::heldElsewhere)
        {
            quit();
            return;
        }

        auto window = std::make_unique<MainWindow>();
        auto* content = new MainComponent();
        window->setContentOwned (content, true);
        window->setResizable (false, false);
        window->centreWithSize (window->getWidth(), window->getHeight());
        window->setVisible (true);

        const bool scriptInstalled = velk::installer::installRemoteScript();
        velk::installer::setAutomatic (content->userSettings.automatic);
        velk::updater::start();
        content->applyReport (velk::installer::sync (content->userSettings));

        if (! scriptInstalled)
        {
            content->status = "Live's User Library was not found. Open Live once, then reopen this app.";
            content->problem = true;
            content->sendState();
        }

        mainWindow = std::move (window);
    }

    void shutdown() override
    {
        mainWindow = nullptr;
    }

private:
    std::unique_ptr<velk::installer::UserLock> instanceLock;
    std::unique_ptr<MainWindow> mainWindow;
};
}

START_JUCE_APPLICATION (VelkApp)
