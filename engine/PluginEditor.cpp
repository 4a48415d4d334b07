/*
 * Runs the engine's plug-in window around the processor's slot 0. refresh() is where the held
 * hosted editor is compared with the current slot, created once the slot is ready, and where the
 * notice, size and layout are brought up to date. rackChanged, the one-second timer and the
 * delayed rebuild all lead into refresh(); slotWillChange and the destructor only detach the
 * hosted editor through dropPluginEditor(). The window takes the hosted editor's size plus the
 * notice bar, and Command+Z passed up by the hosted editor is caught by a key listener on the
 * top-level component.
 */
#include "PluginEditor.h"

#include "AbletonLook.h"
#include "AraHostControllers.h" // durovizi::log
#include "TransportKeys.h"

using durovizi::AraSlot;

DuroViziEditor::DuroViziEditor (DuroViziProcessor& p)
    : juce::AudioProcessorEditor (p), processorRef (p)
{
    processorRef.addListener (this); // the list holds each listener at most once

    refresh();
    // Some notices change with time alone, such as the script's grace period passing or a
    // temporary notice running out, and timerCallback catches them.
    startTimerHz (1);

    // The SafePointer turns a callback that arrives after the editor is gone into a no-op.
    durovizi::TransportKeys::add (*this, [safe = juce::Component::SafePointer<DuroViziEditor> (this)]
    {
        if (auto* editor = safe.getComponent())
            editor->showUndoNotHandled();
    });
}

DuroViziEditor::~DuroViziEditor()
{
    durovizi::TransportKeys::remove (*this);

    // The key listener sits on another component, which may outlive this editor, so it has to be
    // taken off explicitly.
    if (auto* host = keyListenerHost.get())
        host->removeKeyListener (this);

    processorRef.removeListener (this);
    dropPluginEditor();
}

//==============================================================================
void DuroViziEditor::refresh()
{
    auto* slot = processorRef.getSlot (0);

    // A slot that was replaced or removed takes its editor with it.
    if (slot != pluginEditorSlot)
        dropPluginEditor();

    // While rebuildPending is set, no editor is made even for a ready slot, so the delayed
    // callback decides when the new view appears.
    if (pluginEditor == nullptr && slot != nullptr && ! rebuildPending && slot->status.load() == AraSlot::ready)
    {
        // Remembered also without an editor, so that every later refresh asks the slot again.
        pluginEditor.reset (slot->createPluginEditor());
        pluginEditorSlot = slot;

        if (pluginEditor != nullptr)
        {
            addAndMakeVisible (*pluginEditor);
            pluginEditor->addComponentListener (this);
        }
    }

    currentNotice = notice();
    // The size is set before the layout, so the notice-bar offset in resized() matches the new
    // height.
    updateSize();
    resized(); // also when the size did not change
    repaint();
}

void DuroViziEditor::dropPluginEditor()
{
    if (pluginEditor != nullptr)
    {
        // Stops listening before destroying, so no resize callback arrives from a freed component.
        pluginEditor->removeComponentListener (this);
        pluginEditor.reset();
    }

    pluginEditorSlot = nullptr;
}

void DuroViziEditor::updateSize()
{
    if (pluginEditor != nullptr)
        setSize (pluginEditor->getWidth(), pluginEditor->getHeight() + (currentNotice.isNotEmpty() ? noticeBarHeight : 0));
    else
        setSize (emptyWidth, emptyHeight);
}

void DuroViziEditor::resized()
{
    if (pluginEditor != nullptr)
        pluginEditor->setTopLeftPosition (0, currentNotice.isNotEmpty() ? noticeBarHeight : 0);
}

//==============================================================================
juce::String DuroViziEditor::notice() const
{
    const auto now = juce::Time::getMillisecondCounter();

    // A temporary notice outranks every other notice until its 4000 ms have passed.
    if (temporaryNotice.isNotEmpty() && now < temporaryNoticeUntil)
        return temporaryNotice;

    auto* slot = processorRef.getSlot (0);
    if (slot == nullptr || slot->status.load() != AraSlot::ready)
        return {};

    // Only one notice shows, in this order: duplicate name, missing link, then no Warp support.
    if (processorRef.duplicateTrackName)
        return "Another track has the same name. Rename one so each follows its own clips.";

    // The script gets a few seconds to answer a new instance before the user is asked to enable it.
    const auto age = (juce::uint32) (now - processorRef.createdAtMs) / 1000.0;
    if ((processorRef.link == nullptr || ! processorRef.link->isConnected()) && age > scriptGraceSeconds)
        return juce::String::fromUTF8 ("Enable Velk in Live: Settings \xe2\x86\x92 Tempo & MIDI \xe2\x86\x92 Control Surface \xe2\x86\x92 Velk");

    if (slot->noWarpSupport.load())
        return slot->description.name + " doesn't support Warp: warped clips on this track play at their original speed.";

    return {};
}

juce::String DuroViziEditor::fullMessage() const
{
    static const auto ellipsis = juce::String::fromUTF8 ("\xe2\x80\xa6");

    if (auto* slot = processorRef.getSlot (0))
    {
        const auto& name = slot->description.name;
        switch (slot->status.load())
        {
            case AraSlot::failed:  return slot->statusMessage;
            case AraSlot::loading: return "Loading " + name + ellipsis;
            // Any status other than failed or loading lands here.
            default:               return name + " has no editor window.";
        }
    }

    // A target is assigned but slot 0 does not exist yet; the processor builds it asynchronously,
    // so the text says loading.
    if (processorRef.target.identifier.isNotEmpty())
        return "Loading " + processorRef.target.name + ellipsis;

    return "This plugin has no ARA plugin assigned. Open the Velk for Live app.";
}

void DuroViziEditor::showTemporaryNotice (const juce::String& text)
{
    temporaryNotice = text;
    temporaryNoticeUntil = juce::Time::getMillisecondCounter() + temporaryNoticeMs;
    // The refresh shows the notice at once; the timer clears it later, once notice() returns
    // something else.
    refresh();
}

void DuroViziEditor::showUndoNotHandled()
{
    auto* slot = processorRef.getSlot (0);
    // Without a slot there is no name to show, so nothing is shown.
    if (slot == nullptr)
        return;

    showTemporaryNotice (slot->description.name
                         + juce::String::fromUTF8 (" has nothing to undo with \xe2\x8c\x98Z (or uses its own Undo button). Live wasn't changed."));
}

//==============================================================================
void DuroViziEditor::paint (juce::Graphics& g)
{
    g.fillAll (durovizi::look::background);
    g.setColour (durovizi::look::text);

    // With no hosted editor, the whole window shows fullMessage() in up to three lines, inset by
    // 28 px.
    if (pluginEditor == nullptr)
    {
        g.setFont (durovizi::look::font (13.0f, false));
        g.drawFittedText (fullMessage(), getLocalBounds().reduced (28), juce::Justification::centred, 3);
        return;
    }

    if (currentNotice.isNotEmpty())
        paintNoticeBar (g, getLocalBounds().withHeight (juce::jmin (getHeight(), noticeBarHeight)), currentNotice);
}

void DuroViziEditor::paintNoticeBar (juce::Graphics& g, juce::Rectangle<int> bar, const juce::String& text)
{
    auto area = bar;
    area.removeFromLeft (8);
    const auto iconSlot = area.removeFromLeft (14);
    area.removeFromLeft (8);
    // Layout: an 8 px margin, a 14 px icon, an 8 px gap, then text with a right margin of up to 10
    // px, held to the width left so a narrow bar gives no negative width.
    const auto textArea = area.withTrimmedRight (juce::jmin (10, area.getWidth()));

    g.setColour (durovizi::look::background);
    g.fillRect (bar);

    const auto c = iconSlot.toFloat().getCentre();
    g.setColour (durovizi::look::infoYellow);
    g.fillEllipse (juce::Rectangle<float> (14.0f, 14.0f).withCentre (c));

    // A lowercase i: a dot and a rounded stem.
    g.setColour (durovizi::look::infoGlyph);
    g.fillEllipse (juce::Rectangle<float> (2.2f, 2.2f).withCentre (c.translated (0.0f, -3.4f)));
    g.fillRoundedRectangle (juce::Rectangle<float> (2.0f, 6.2f).withCentre (c.translated (0.0f, 1.6f)), 1.0f);

    g.setColour (durovizi::look::text);
    g.setFont (durovizi::look::font (12.0f, false));
    g.drawFittedText (text, textArea, juce::Justification::centredLeft, 1);
}

//==============================================================================
bool DuroViziEditor::keyPressed (const juce::KeyPress& key, juce::Component*)
{
    // Command+Z that the hosted plug-in passed up: stopped here, before it reaches the host.
    if (key.getModifiers().isCommandDown() && juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) key.getKeyCode()) == 'z')
    {
        durovizi::log ("Cmd+Z que el plugin le paso al host: frenado antes de Live");
        showUndoNotHandled();
        return true;
    }

    return false;
}

void DuroViziEditor::slotWillChange (int)
{
    // Dropped before the swap, so the hosted editor never outlives the slot that made it; the
    // rackChanged that follows builds the new one.
    dropPluginEditor();
}

void DuroViziEditor::rackChanged()
{
    refresh();
}

void DuroViziEditor::pluginViewNeedsRebuild()
{
    if (pluginEditor == nullptr)
        return;

    durovizi::log ("Recreando la ventana del plugin tras el analisis");
    dropPluginEditor();
    // Without this flag, a refresh within the next 100 ms would create the editor again before the
    // delay ends.
    rebuildPending = true;

    juce::Timer::callAfterDelay (rebuildDelayMs, [safe = juce::Component::SafePointer<DuroViziEditor> (this)]
    {
        if (auto* editor = safe.getComponent())
        {
            editor->rebuildPending = false;
            editor->refresh();
        }
    });
}

void DuroViziEditor::componentMovedOrResized (juce::Component&, bool, bool wasResized)
{
    // When the hosted editor resizes itself, the window follows; moves are ignored because
    // resized() places it.
    if (wasResized)
        updateSize();
}

void DuroViziEditor::timerCallback()
{
    // Only the notice text is compared each second; a full refresh happens only when it changed.
    if (notice() != currentNotice)
        refresh();
}

void DuroViziEditor::parentHierarchyChanged()
{
    auto* top = getTopLevelComponent();

    // This runs on every reparenting; the same top-level component means the listener is already
    // attached.
    if (keyListenerHost.get() == top)
        return;

    if (auto* old = keyListenerHost.get())
        old->removeKeyListener (this);

    keyListenerHost = top;

    // While the editor is its own top-level component it listens to nothing; inside the host's
    // window it listens on the outermost component.
    if (top != nullptr && top != this)
        top->addKeyListener (this);
}
