#pragma once

// What only the reference ARA plug-in answers: a component property through which a test on the
// host's side of the bundle boundary reads the plug-in's model and changes what a user of the
// plug-in would change in its editor. Plain C++: the host and the plug-in carry their own copies of
// the framework, and nothing of either crosses the boundary.
//
// The call is the component's getProperty with this id, the global scope and element 0, in and
// out through one buffer: in, a command as UTF-8 text (up to the first NUL or the given size); out,
// the answer as UTF-8 JSON, and the size written. A buffer that is too small for the answer gives
// statusBadSize with the size needed, and changes nothing.
//
// Commands (one line each; ids are the ARA persistent ids the host gave):
//   "model"                                the whole model (below)
//   "edit <modification id> <gain> <0|1>"  sets a modification's gain and polarity (1 = inverted);
//                                          the id "*" names every modification that the instance
//                                          plays (what its user edits in its window)
//   "data <text>"                          sets the document data (the rest of the line)
//   "note <source id> <text>"              sets the state that the plug-in keeps for a source
//   "failstore <0|1>"                      1: every later archive store fails; 0: stores work again
// A setter answers {"ok":true} or {"ok":false}; changes reach the host as content changes of the
// modifications concerned at its next notifyModelUpdates.
//
// The model, for "model":
//   "instance": { "bound", "playbackRenderer", "editorRenderer", "editorView" (roles held),
//                 "prepared", "prepareCount", "releaseCount" (of its renderers),
//                 "statesApplied" (setStateInformation calls), "busyBlocks" (blocks left silent
//                 while the model was being changed),
//                 "playbackRegions", "editorRegions" (host references, in adding order),
//                 "editorSequences" (host references),
//                 "selection": { "regions", "sequences" (host references), "timeRange" ([start,
//                 duration] or null), "count" (notifySelection calls), "shownInEditor"
//                 (of those, the ones that reached the plug-in's open editor) } }
//   "document": (absent while unbound) { "data", "editCycles", "completedAnalyses", "tempo",
//                 "numerator", "denominator", "archivesStored", "archivesRestored",
//                 "sources": [ { "hostRef", "id", "name", "note", "sampleAccess", "analysed",
//                                "peak" } ],
//                 "modifications": [ { "hostRef", "id", "source", "gain", "inverted" } ],
//                 "sequences": [ { "hostRef", "name", "orderIndex", "regions" } ],
//                 "regions": [ { "hostRef", "modification", "sequence", "name",
//                                "startInModificationTime", "durationInModificationTime",
//                                "startInPlaybackTime", "durationInPlaybackTime",
//                                "transformationFlags", "updates" } ] }
// Host references are the host's own pointers, as unsigned decimal numbers.
//
// A host that reaches the plug-in only through another plug-in in its process (a wrapper hosting
// it) has no component of the plug-in to ask. The module's executable exports a C function for it
// instead, found with dlsym on the loaded module:
//   size_t VelkReference_QueryInstancesOnTrack (const char* track, const char* command,
//                                               char* answer, size_t answerSize)
// It runs the command, on the module's message thread as the property does, on every live instance
// of the module that plays a region of a region sequence named track (the track, as the ARA host
// named it), in the order in which the instances were made. The answer is a JSON array of their
// answers ([] for none), written with a closing NUL when it fits in answerSize, else left empty;
// the result is its length in bytes without the NUL. The command runs once either way.

#include <cstddef>
#include <cstdint>

namespace velk::ara::reference
{
constexpr std::uint32_t propertyReferenceQuery = 0x56526651; // 'VRfQ'

using QueryInstancesOnTrackFunction = std::size_t (*) (const char* track, const char* command, char* answer, std::size_t answerSize);
constexpr const char* queryInstancesOnTrackName = "VelkReference_QueryInstancesOnTrack";
}
