#pragma once

// The reference plug-in's archive: the document data, the note of each stored audio source and the
// edit of each stored audio modification, keyed by their persistent ids, in a small binary format
// of its own ("VRAR1", then records, then an end record). Restoring goes through the host's filter:
// its id maps name which current object takes the state archived under which id.

#include "ReferenceModel.h"

#include <optional>
#include <string>
#include <vector>

namespace velk::ara::reference
{
struct ArchivedModel
{
    std::optional<std::string> documentData;
    struct Source { std::string id, note; };
    struct Modification { std::string id; Edit edit; };
    std::vector<Source> sources;
    std::vector<Modification> modifications;

    const Source* findSource (const std::string& id) const;
    const Modification* findModification (const std::string& id) const;
};

// The archive's bytes, and back. parseArchive refuses anything that is not a whole archive of ours
// (other magic, truncated records, unknown record kinds, more than maximumArchiveSize bytes).
constexpr size_t maximumArchiveSize = 64 * 1024 * 1024;
std::string writeArchive (const ArchivedModel& model);
std::optional<ArchivedModel> parseArchive (const std::string& bytes);

// What the host's store filter asks for, taken from the model. The caller holds the model lock.
ArchivedModel collectArchive (const juce::ARAStoreObjectsFilter& filter, const std::string& documentData);

// Applies an archive through the host's restore filter: each archived object goes to the current
// object that the filter maps its id to, if any. A source's note replaces the edits of its
// modifications (they start from neutral, as the source's state is their base); a modification's
// archived edit then replaces its own. The caller holds the model lock; modifications whose edit
// changed are appended to changed.
void applyArchive (const ArchivedModel& archive, const juce::ARARestoreObjectsFilter& filter,
                   std::string& documentData, std::vector<ReferenceAudioModification*>& changed);
}
