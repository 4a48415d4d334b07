#pragma once

#include "PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

// The content of the engine's plug-in window. It embeds the hosted plug-in's editor and takes its
// size; above it a one-line notice bar shows when the user has something to act on. While no hosted
// editor is shown it paints one centred status text instead. It consumes Command+Z that the hosted
// plug-in passes up, so that the key never reaches the host, and registers itself with the
// transport keys, which route Command+Z and the space bar in its window.
//
// Message thread only.
class DuroViziEditor : public juce::AudioProcessorEditor,
                       public juce::KeyListener,
                       public DuroViziProcessor::Listener,
                       public juce::ComponentListener,
                       public juce::Timer
{
public:
    explicit DuroViziEditor (DuroViziProcessor& processor);
    ~DuroViziEditor() override;

    void parentHierarchyChanged() override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    bool keyPressed (const juce::KeyPress& key, juce::Component* origin) override;
    void slotWillChange (int index) override;
    void rackChanged() override;
    void pluginViewNeedsRebuild() override;
    void componentMovedOrResized (juce::Component& component, bool wasMoved, bool wasResized) override;
    void timerCallback() override;

    // Brings the hosted editor, the notice, the size and the layout in line with the processor's slot.
    void refresh();
    void dropPluginEditor();
    void updateSize();

    // The notice-bar text (empty for none), and the centre text shown while no hosted editor exists.
    juce::String notice() const;
    juce::String fullMessage() const;

    void showTemporaryNotice (const juce::String& text);
    void showUndoNotHandled();

    static constexpr int noticeBarHeight = 26;
    static constexpr int emptyWidth = 520;
    static constexpr int emptyHeight = 160;
    static constexpr juce::uint32 temporaryNoticeMs = 4000;
    static constexpr double scriptGraceSeconds = 5.0;
    static constexpr int rebuildDelayMs = 100;

private:
    using juce::AudioProcessorEditor::keyPressed;

    void paintNoticeBar (juce::Graphics& g, juce::Rectangle<int> bar, const juce::String& text);

    juce::WeakReference<juce::Component> keyListenerHost;
    juce::String temporaryNotice;
    juce::uint32 temporaryNoticeUntil = 0;
    DuroViziProcessor& processorRef;
    std::unique_ptr<juce::AudioProcessorEditor> pluginEditor;
    durovizi::AraSlot* pluginEditorSlot = nullptr;
    bool rebuildPending = false;
    juce::String currentNotice;

    friend struct DuroViziEditorTestAccess;
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DuroViziEditor)
};
