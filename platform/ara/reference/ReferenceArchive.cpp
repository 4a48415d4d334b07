/*
 * Serialises the reference plug-in's ArchivedModel to and from its own binary format and bridges
 * it to the framework's store and restore filters. writeArchive emits the magic, then one tagged
 * record each for the document data, every source and every modification, then an end record.
 * parseArchive reads the same layout back through Parser, whose sticky ok flag lets a record's
 * fields be read unchecked and tested once afterwards. collectArchive takes from the live model
 * what the host's store filter asks for, and applyArchive writes an archive into the live objects
 * that the restore filter maps its ids to, listing the modifications whose edit changed.
 */
#include "ReferenceArchive.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velk::ara::reference
{
namespace
{
// Written without its terminator at the start of every archive; parseArchive compares exactly
// these bytes.
constexpr const char* archiveMagic = "VRAR1";
// The tag byte before each record; parseArchive refuses any other value.
enum RecordKind : uint8_t { recordEnd = 0, recordDocument = 1, recordSource = 2, recordModification = 3 };

// Little-endian, low byte first: 0x01020304 is written as the bytes 04 03 02 01, which Parser::u32
// reassembles.
void putU32 (std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back ((char) ((v >> (8 * i)) & 0xff));
}

// The 4-byte length prefix lets a string hold any bytes, including zeros, since the reader never
// looks for a terminator.
void putString (std::string& out, const std::string& s)
{
    putU32 (out, (uint32_t) s.size());
    out += s;
}

// The raw bit pattern is stored, so the gain round-trips exactly; parseArchive rejects non-finite
// values on the way back.
void putFloat (std::string& out, float f)
{
    uint32_t v;
    std::memcpy (&v, &f, 4);
    putU32 (out, v);
}

// Reads little-endian fields; any read past the end clears ok and yields zeros.
struct Parser
{
    const std::string& data;
    size_t pos = 0;
    // Sticky: once cleared it stays false, and later reads return zeros or empty strings, so a
    // caller checks it once per record.
    bool ok = true;

    uint8_t u8()
    {
        // pos + 1 > size means no byte is left.
        if (pos + 1 > data.size()) { ok = false; return 0; }
        return (uint8_t) data[pos++];
    }

    uint32_t u32()
    {
        if (pos + 4 > data.size()) { ok = false; return 0; }
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= (uint32_t) (uint8_t) data[pos + (size_t) i] << (8 * i);
        pos += 4;
        return v;
    }

    std::string str()
    {
        const auto n = u32();
        // Testing n against the bytes remaining, rather than pos + n against the size, cannot
        // overflow for a huge declared length; pos is at most the size here because u32 succeeded.
        if (! ok || n > data.size() - pos) { ok = false; return {}; }
        auto s = data.substr (pos, n);
        pos += n;
        return s;
    }

    float f32()
    {
        const auto v = u32();
        float f;
        std::memcpy (&f, &v, 4);
        return f;
    }
};
}

// Linear search; with repeated ids the first match wins.
const ArchivedModel::Source* ArchivedModel::findSource (const std::string& id) const
{
    for (auto& s : sources)
        if (s.id == id)
            return &s;
    return nullptr;
}

const ArchivedModel::Modification* ArchivedModel::findModification (const std::string& id) const
{
    for (auto& m : modifications)
        if (m.id == id)
            return &m;
    return nullptr;
}

// For a model with no document data and one source "a" with an empty note, the bytes are the
// magic, 02, 01 00 00 00, 'a', 00 00 00 00, then the end byte 00.
std::string writeArchive (const ArchivedModel& model)
{
    std::string out (archiveMagic);

    // Absent document data writes no record, so a parse leaves it absent and applyArchive keeps
    // the current data.
    if (model.documentData.has_value())
    {
        out.push_back ((char) recordDocument);
        putString (out, *model.documentData);
    }

    for (auto& s : model.sources)
    {
        out.push_back ((char) recordSource);
        putString (out, s.id);
        putString (out, s.note);
    }

    for (auto& m : model.modifications)
    {
        out.push_back ((char) recordModification);
        putString (out, m.id);
        putFloat (out, m.edit.gain);
        // One byte of polarity; parseArchive treats any nonzero byte as inverted.
        out.push_back (m.edit.inverted ? 1 : 0);
    }

    out.push_back ((char) recordEnd);
    return out;
}

std::optional<ArchivedModel> parseArchive (const std::string& bytes)
{
    const auto magicLength = std::strlen (archiveMagic);

    // A shorter input compares unequal, so empty or truncated magic is refused here without an
    // exception.
    if (bytes.size() > maximumArchiveSize || bytes.compare (0, magicLength, archiveMagic) != 0)
        return std::nullopt;

    ArchivedModel model;
    // Parsing starts right after the magic.
    Parser p { bytes, magicLength };

    for (;;)
    {
        const auto kind = p.u8();

        // Running out of bytes before an end record means a truncated archive.
        if (! p.ok)
            return std::nullopt;
        // Any bytes after the end record are ignored.
        if (kind == recordEnd)
            return model;

        if (kind == recordDocument)
        {
            // A second document record overwrites the first.
            model.documentData = p.str();
        }
        else if (kind == recordSource)
        {
            ArchivedModel::Source s;
            s.id = p.str();
            s.note = p.str();
            model.sources.push_back (std::move (s));
        }
        else if (kind == recordModification)
        {
            ArchivedModel::Modification m;
            m.id = p.str();
            m.edit.gain = p.f32();
            m.edit.inverted = p.u8() != 0;
            // A NaN or infinite gain refuses the whole archive rather than just this record.
            if (! std::isfinite (m.edit.gain))
                return std::nullopt;
            model.modifications.push_back (std::move (m));
        }
        else
        {
            return std::nullopt;
        }

        // Checked once per record; reads after a failure only returned zeros.
        if (! p.ok)
            return std::nullopt;
    }
}

ArchivedModel collectArchive (const juce::ARAStoreObjectsFilter& filter, const std::string& documentData)
{
    ArchivedModel model;

    if (filter.shouldStoreDocumentData())
        model.documentData = documentData;

    for (auto* source : filter.getAudioSourcesToStore<ReferenceAudioSource>())
        model.sources.push_back ({ source->getPersistentID(), source->note });

    for (auto* modification : filter.getAudioModificationsToStore<ReferenceAudioModification>())
        model.modifications.push_back ({ modification->getPersistentID(), modification->edit });

    return model;
}

void applyArchive (const ArchivedModel& archive, const juce::ARARestoreObjectsFilter& filter,
                   std::string& documentData, std::vector<ReferenceAudioModification*>& changed)
{
    // Both conditions are needed: without either, the current document data stays as it is.
    if (filter.shouldRestoreDocumentData() && archive.documentData.has_value())
        documentData = *archive.documentData;

    // Unchanged edits are skipped and each changed modification is listed once, even when both its
    // source record and its own record touch it.
    auto setEdit = [&changed] (ReferenceAudioModification& modification, Edit edit)
    {
        if (modification.edit == edit)
            return;
        modification.edit = edit;
        if (std::find (changed.begin(), changed.end(), &modification) == changed.end())
            changed.push_back (&modification);
    };

    // Sources go first so that resetting their modifications to the default Edit comes before the
    // modification records; a modification with its own record ends at its archived edit, the
    // others at the default.
    for (auto& archived : archive.sources)
    {
        if (auto* target = filter.getAudioSourceToRestoreStateWithID<ReferenceAudioSource> (archived.id.c_str()))
        {
            target->note = archived.note;
            for (auto* modification : target->getAudioModifications<ReferenceAudioModification>())
                setEdit (*modification, Edit {});
        }
    }

    // Archived ids that the filter maps to no current object are skipped here;
    // doRestoreObjectsFromStream decides whether missing ones fail the restore.
    for (auto& archived : archive.modifications)
        if (auto* target = filter.getAudioModificationToRestoreStateWithID<ReferenceAudioModification> (archived.id.c_str()))
            setEdit (*target, archived.edit);
}
}
