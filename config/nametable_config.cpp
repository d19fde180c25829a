/*
 * Fills a CNameTable from one text file through parser callbacks. Init clears the table and the
 * three indices, then LoadNameTable checks the file's marker and runs the parser, which hands
 * assignments to x_assign. There the enclosing object first chooses a source, destination or level
 * index, and the key is then applied to that entry. The indices live in the object between
 * callbacks, so one instance reads one file at a time.
 */
#include "config/nametable_config.h"

#include "common/base/trace.h"
#include "config/kesl_reader_util.h"
#include "kesl/parser.h"

namespace {

// Kinds start at 1 because KeslLookup answers 0 for a text that is not in the table.
enum {
    NT_KNOWN_SOURCES = 1,
    NT_SOURCE = 2,
    NT_SRC = 3,
    NT_KNOWN_DESTINATIONS = 4,
    NT_DESTINATION = 5,
    NT_DST = 6,
    NT_KNOWN_LEVELS = 7,
    NT_LEVEL = 8,
};

// Long and short spellings have kinds of their own but share a case in x_assign. The three Known
// containers match no case there and leave the indices alone.
const SKeslName kObjects[] = {
    {NT_KNOWN_SOURCES, "KnownSources"}, {NT_SOURCE, "Source"},  {NT_SRC, "Src"},
    {NT_KNOWN_DESTINATIONS, "KnownDestinations"}, {NT_DESTINATION, "Destination"}, {NT_DST, "Dst"},
    {NT_KNOWN_LEVELS, "KnownLevels"}, {NT_LEVEL, "Level"},
};

enum {
    NT_NUM_DESTINATIONS = 9,
    NT_NUM_SOURCES = 10,
    NT_NUM_LEVELS = 11,
    NT_SOURCE_NAME = 12,
    NT_SN = 13,
    NT_DESTINATION_NAME = 14,
    NT_DN = 15,
    NT_LVL_NAME = 16,
    NT_LN = 17,
    NT_D_LEVELS = 18,
    NT_S_LEVELS = 19,
    NT_S_RM = 20,
    NT_D_RM = 21,
};

const SKeslName kKeys[] = {
    {NT_NUM_DESTINATIONS, "numDestinations"}, {NT_NUM_SOURCES, "numSources"}, {NT_NUM_LEVELS, "numLevels"},
    {NT_SOURCE_NAME, "sourceName"}, {NT_SN, "sN"}, {NT_DESTINATION_NAME, "destinationName"}, {NT_DN, "dN"},
    {NT_LVL_NAME, "lvlName"}, {NT_LN, "lN"}, {NT_D_LEVELS, "dLevels"}, {NT_S_LEVELS, "sLevels"},
    {NT_S_RM, "sRm"}, {NT_D_RM, "dRm"},
};


}  // namespace

CNametableConfig::CNametableConfig()
    : NameTable(nullptr), NameTableUsed(false), src_ind(0), dst_ind(0), lvl_ind(0)
{
}

bool CNametableConfig::Init(const char* dir, const char* file, CNameTable* table)
{
    Semantics::init();
    NameTable = table;
    NameTableUsed = false;
    // Index 0 is the first entry, so a name assigned before any numbered object goes to entry 0.
    src_ind = dst_ind = lvl_ind = 0;
    if (NameTable != nullptr)
        NameTable->Init();
    return LoadNameTable(dir, file);
}

bool CNametableConfig::LoadNameTable(const char* dir, const char* file)
{
    // Tested before the join because the failure branch below prints file with %s.
    if (file == nullptr)
        return false;
    char path[255];  // what the file stream can hold
    if (!KeslJoinPath(dir, file, path, sizeof path)) {
        SC_TRACE(TRACE_CONFIGURATION, "ERROR: Invalid config file %s\n", file);
        return false;
    }
    filebuf.setfile(path);
    filebuf.open('r');
    bool marked = true;
    // The read stands left of && so that all five characters are consumed even after a mismatch.
    for (int i = 0; i < 5; ++i)
        marked = filebuf.sbumpc() == '#' && marked;
    if (!marked) {
        filebuf.close();
        SC_TRACE(TRACE_CONFIGURATION, "ERROR: Invalid config file %s\n", file);
        return false;
    }
    SC_TRACE(TRACE_CONFIGURATION, "Reading un-compressed KESL file %s\n", file);
    Parser parser;
    parser.init(&filebuf, this);
    parser.parse(0, nullptr);
    filebuf.close();
    return true;
}

void CNametableConfig::x_assign(const char* name, const char*, const char* value)
{
    // The innermost object selects the item, at every assignment.
    if (context_s* ctx = currentContext()) {
        // A Source named "5" sets src_ind to 4. Other objects leave it, so a Level nested in that
        // Source changes only lvl_ind.
        const uint32_t n = KeslIndex(ctx->name);
        switch (KeslLookup(ctx->type, kObjects, sizeof kObjects / sizeof kObjects[0])) {
        case NT_SOURCE:
        case NT_SRC:
            src_ind = n;
            break;
        case NT_DESTINATION:
        case NT_DST:
            dst_ind = n;
            break;
        case NT_LEVEL:
            lvl_ind = n;
            break;
        default:
            break;
        }
    }
    const int key = KeslLookup(name, kKeys, sizeof kKeys / sizeof kKeys[0]);
    // An unknown key may still have moved an index above, but it does not count as use of the
    // table.
    if (key == 0 || NameTable == nullptr)
        return;
    NameTableUsed = true;
    const char* text = value != nullptr ? value : "";
    // Indices beyond the table (an object numbered 0 gives 0xFFFFFFFF) are
    // refused by the table's setters; they never reach 16 bits truncated.
    const int srcIdx = src_ind < 0x10000u ? static_cast<int>(src_ind) : -1;
    const int dstIdx = dst_ind < 0x10000u ? static_cast<int>(dst_ind) : -1;
    const int lvlIdx = lvl_ind < 0x10000u ? static_cast<int>(lvl_ind) : -1;
    switch (key) {
    case NT_NUM_DESTINATIONS:
        NameTable->SetMaxDests(static_cast<int>(KeslNumber(text)));
        break;
    case NT_NUM_SOURCES:
        NameTable->SetMaxSources(static_cast<int>(KeslNumber(text)));
        break;
    case NT_NUM_LEVELS:
        NameTable->SetMaxLevels(static_cast<int>(KeslNumber(text)));
        break;
    case NT_SOURCE_NAME:
    case NT_SN:
        NameTable->SetName(NAME_SOURCE, srcIdx, text);
        break;
    case NT_DESTINATION_NAME:
    case NT_DN:
        NameTable->SetName(NAME_DESTINATION, dstIdx, text);
        break;
    case NT_LVL_NAME:
    case NT_LN:
        NameTable->SetName(NAME_LEVEL, lvlIdx, text);
        break;
    case NT_D_LEVELS:
        // The setter takes 16 bits, where -1 would turn into 65535, so an invalid index is stopped
        // here.
        if (dstIdx >= 0)
            NameTable->SetValidLevels(NAME_DESTINATION, static_cast<unsigned short>(dstIdx), DecodeLevelString(text));
        break;
    case NT_S_LEVELS:
        if (srcIdx >= 0)
            NameTable->SetValidLevels(NAME_SOURCE, static_cast<unsigned short>(srcIdx), DecodeLevelString(text));
        break;
    case NT_S_RM:
        // Only the first 64 entries can be renumbered. An sRm of "3" in Source "10" sets entry 9
        // to 2; "0" or an unusable number gives 0xFFFFFFFF, which the cast narrows to 65535.
        if (src_ind <= 63)
            NameTable->SetSystemIndex(NAME_SOURCE, static_cast<unsigned short>(src_ind),
                                      static_cast<unsigned short>(KeslIndex(text)));
        break;
    case NT_D_RM:
        if (dst_ind <= 63)
            NameTable->SetSystemIndex(NAME_DESTINATION, static_cast<unsigned short>(dst_ind),
                                      static_cast<unsigned short>(KeslIndex(text)));
        break;
    default:
        break;
    }
}
