/*
 * Reads a panel's KESL configuration file, plain or compressed, into fixed arrays of menus, keys,
 * subpanels, colours, joysticks, displays, buddies and scroll lists, and fills a name table lent
 * by the caller. LoadPanelConfig resets everything, picks the stream and runs the parser, which
 * calls back into this object: x_startDefinition notes which item an object opens, and x_assign
 * sends each property to a handler that writes to that item. The handlers share these current
 * indexes, so the order of lines in the file matters. Input that cannot be used is recorded as a
 * refusal or a note while reading goes on. Once the text is read, on_load_completed runs the
 * checks that need the whole file.
 */
#include "panel/panel_config.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "common/base/trace.h"
#include "config/device_config_source.h"
#include "config/kesl_reader_util.h"
#include "kesl/parser.h"
#include "lib/util/cfg_codec.h"
#include "lib/util/eahufbuf.h"
#include "lib/util/elz77buf.h"

namespace {

// Numbering starts at 1 so that 0 belongs to no object kind and falls to the default branch of
// x_startDefinition.
enum {
    PO_GROUP = 1,
    PO_SOURCE,
    PO_SRC_SCROLL,
    PO_DESTINATION,
    PO_DEST_SCROLL,
    PO_LEVEL,
    PO_SUBPANEL,
    PO_MENU,
    PO_BUTTON,
    PO_CLR,
    PO_JS_MAPPING,
    PO_DISPLAY,
    PO_BUDDIES,
};

// Long and short spellings share one kind. PO_GROUP marks containers, which are accepted but
// select no item.
const SKeslName kObjects[] = {
    {PO_GROUP, "ConfigSettings"}, {PO_GROUP, "KnownSources"}, {PO_GROUP, "KnownDestinations"},
    {PO_GROUP, "KnownLevels"}, {PO_GROUP, "KnownSubpanels"}, {PO_GROUP, "KnownMenus"},
    {PO_GROUP, "MenuButtons"}, {PO_GROUP, "KnownColours"}, {PO_GROUP, "JoyStick"},
    {PO_GROUP, "KnownDisplays"}, {PO_GROUP, "KnownBreakaway"},
    {PO_SOURCE, "Source"}, {PO_SOURCE, "Src"}, {PO_SRC_SCROLL, "SrcScroll"},
    {PO_DESTINATION, "Destination"}, {PO_DESTINATION, "Dst"}, {PO_DEST_SCROLL, "DestScroll"},
    {PO_LEVEL, "Level"}, {PO_SUBPANEL, "Subpanel"}, {PO_MENU, "Menu"},
    {PO_BUTTON, "Button"}, {PO_BUTTON, "Btn"}, {PO_CLR, "Clr"}, {PO_JS_MAPPING, "jsMapping"},
    {PO_DISPLAY, "Display"}, {PO_BUDDIES, "KnownBuddyPanels"},
};

// Where one code has two texts, the order counts: FunctionName returns the first, so "Primary
// Menu" must stay ahead of "Menu" and "Take Clear" ahead of "Take Key Clear".
const SKeslName kFunctions[] = {
    {KF_PANEL_LOCK, "Panel Lock"}, {KF_LAST_MENU, "Last Menu"}, {KF_SECONDARY_MENU, "Secondary Menu"},
    {KF_SOURCE, "Source"}, {KF_DESTINATION, "Destination"}, {KF_LEVEL, "Level"}, {KF_LOCKS, "Locks"},
    {KF_PRIMARY_MENU, "Primary Menu"}, {KF_PRIMARY_MENU, "Menu"}, {KF_SYSTEM_SALVO, "System Salvo"},
    {KF_ENABLE, "Enable"}, {KF_SOURCE_PRESET, "Source Preset"}, {KF_APPEND_STRING, "Append String"},
    {KF_DELETE_LAST_CHAR, "Delete Last Character"}, {KF_DESTINATION_MODE, "Destination Mode"},
    {KF_TAKE, "Take"}, {KF_TAKE_LEVEL_PRESET, "Take Level Preset"}, {KF_PREV_DEST, "Previous Destination"},
    {KF_SRC_PRESET_DISPLAY, "Source Preset Display"}, {KF_OUTPUT_MONITOR_1, "Output Monitor 1"},
    {KF_DEST_SRC_DISPLAY, "Dest Src Display"}, {KF_DEST_SRC_TAKE_CLR, "Dest Src Take Clr"},
    {KF_SRC_SCROLL_KEY, "Src Scroll Key"}, {KF_NEXT_DEST, "Next Destination"},
    {KF_PREV_SRC_PRESET, "Prev Source Preset"}, {KF_NEXT_SRC_PRESET, "Next Source Preset"},
    {KF_DST_SCROLL_UP, "Dst Scroll Up"}, {KF_DST_SCROLL_DOWN, "Dst Scroll Down"},
    {KF_SRC_SCROLL_UP, "Src Scroll Up"}, {KF_SRC_SCROLL_DOWN, "Src Scroll Down"}, {KF_SRC_SHIFT, "Src Shift"},
    {KF_DST_SHIFT, "Dst Shift"}, {KF_CUR_SRC_DISPLAY, "Current Source Display"},
    {KF_CUR_DST_DISPLAY, "Current Destination Display"}, {KF_CUR_DST_SRC_DISPLAY, "Current Dst Src Display"},
    {KF_TAKE_CLEAR, "Take Clear"}, {KF_TAKE_CLEAR, "Take Key Clear"}, {KF_ADD_STRING_CHAR, "Add String/Character"},
    {KF_ADD_STRING, "Add String"}, {KF_CLEAR_ADD_CATEGORY_CHAR, "Clear + Add Category String or Add Character"},
    {KF_CLEAR_ADD_CATEGORY, "Clear + Add Category String"}, {KF_PRESET_CLEAR, "Preset Clear"},
    {KF_OUTPUT_MONITOR_2, "Output Monitor 2"}, {KF_DEST_SRC_TAKE, "Dest Src Take"},
    {KF_DEST_SCROLL_KEY, "Dest Scroll Key"},
};

const unsigned kDefaultColours[19] = {51, 255, 3, 207, 3, 63, 3, 204, 51, 51, 204, 51, 204, 3, 204, 3, 255, 51, 164};

// The array reference lets the compiler deduce N, so a table can grow without a separate length to
// keep in step.
template <size_t N>
int Lookup(const char* text, const SKeslName (&table)[N])
{
    return KeslLookup(text, table, static_cast<int>(N));
}

// Copies at most n characters; the destination holds n + 1 or, for the
// 10-byte records, exactly n without a terminator when full.
void CopyText(char* dst, size_t size, const char* src)
{
    // The zero fill supplies the terminator for a text shorter than size and clears what a longer
    // earlier text left. A null source therefore gives an empty record.
    memset(dst, 0, size);
    if (src != nullptr)
        memcpy(dst, src, strnlen(src, size));
}

// Turns an index that does not fit 16 bits into -1, which the range checks of the handlers reject.
int Index(const char* text)
{
    const uint32_t n = KeslIndex(text);
    return n < 0x10000u ? static_cast<int>(n) : -1;
}

// Keys with these functions take their bV as text; AssignButtonValue reads it as a number for the
// others.
bool TextFunction(int f)
{
    return f == KF_ADD_STRING || f == KF_ADD_STRING_CHAR || f == KF_APPEND_STRING || f == KF_CLEAR_ADD_CATEGORY ||
           f == KF_CLEAR_ADD_CATEGORY_CHAR;
}

}  // namespace

// Translates the colour numbers of the file, 0 to 12, to the stored values: cV = 5 stores 164. The
// length must match the range check in AssignColour.
const unsigned char CPanelConfig::colour_trans[13] = {0, 1, 3, 51, 133, 164, 12, 204, 15, 141, 207, 255, 63};

// NameTable has to be null before init runs, because init clears the table whenever the pointer is
// set.
CPanelConfig::CPanelConfig()
    : NameTable(nullptr), NameTableUsed(false), m_compressed(false), m_syntaxError(false), m_stopped(false), m_refusals(0),
      m_notes(0)
{
    init();
}

const char* CPanelConfig::FunctionName(int code)
{
    for (const SKeslName& f : kFunctions)
        if (f.kind == code)
            return f.text;
    return nullptr;
}

namespace {

// Keeps the first kept texts of a list of what a load found, and counts all.
void Keep(char (*texts)[PANEL_REFUSAL_LEN], int kept, int* count, const char* fmt, va_list ap)
{
    // The count goes on rising after the list is full, so it tells how many were found and not how
    // many texts are held. The getters therefore check an index against both the count and the
    // size of the list.
    if (*count < kept)
        vsnprintf(texts[*count], PANEL_REFUSAL_LEN, fmt, ap);
    ++*count;
}

}  // namespace

const char* CPanelConfig::GetRefusal(int i) const
{
    return i >= 0 && i < m_refusals && i < PANEL_REFUSALS_KEPT ? m_refusal[i] : nullptr;
}

void CPanelConfig::Refuse(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Keep(m_refusal, PANEL_REFUSALS_KEPT, &m_refusals, fmt, ap);
    va_end(ap);
}

const char* CPanelConfig::GetNote(int i) const
{
    return i >= 0 && i < m_notes && i < PANEL_NOTES_KEPT ? m_note[i] : nullptr;
}

void CPanelConfig::Note(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Keep(m_note, PANEL_NOTES_KEPT, &m_notes, fmt, ap);
    va_end(ap);
}

// Records an early end of reading twice: as a flag, and as a refusal so that it appears among the
// other findings.
void CPanelConfig::x_stopped(int line, const char* why)
{
    m_stopped = true;
    Refuse("the reading stops at line %d, at %s: the card reads nothing after it", line, why);
}

// Just reports; the index is left as it is. Each handler that writes to an array has to test the
// range itself.
void CPanelConfig::CheckObjectIndex(const char* type, const char* name, int index, int count)
{
    if (index < 0 || index >= count)
        Note("%s(%s) is outside 1-%d: what it holds is ignored", type, name, count);
}

void CPanelConfig::CheckNumberText(const char* key, const char* text)
{
    // Skips blanks and one sign, then wants a digit: " -3x" passes, while "x3" and an empty text
    // are noted. The value itself is not changed here.
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '-' || *p == '+')
        ++p;
    if (*p >= '0' && *p <= '9')
        return;
    if (strcmp(key, "defLvl") == 0)
        Note("subpanel %d: defLvl = %s is no number (the level mask is read as one): the subpanel starts with no "
             "level",
             sp_ind + 1, text);
    else
        Note("%s = %s is no number: the card reads 0", key, text);
}

// The type is 0 for sources, 1 for destinations and 2 for levels, and picks both the word in the
// message and the row of m_nameCut.
void CPanelConfig::CheckName(int type, int index, const char* text)
{
    if (strlen(text) <= static_cast<size_t>(NAME_TABLE_NAME_LEN))
        return;
    static const char* const kTypes[] = {"Source", "Destination", "Level"};
    Note("%s(%d) name \"%s\" is cut to %d characters: \"%.10s\"", kTypes[type], index + 1, text, NAME_TABLE_NAME_LEN,
         text);
    // The current index may be -1 or too large when the object was out of range, so it is tested
    // before it is used to mark the cut.
    if (index >= 0 && index < NAME_TABLE_SOURCES)
        m_nameCut[type][index] = true;
}

void CPanelConfig::CheckText(const char* what, const char* text)
{
    if (strlen(text) > 10)
        Note("%s \"%s\" is cut to 10 characters: \"%.10s\"", what, text, text);
}

// Names that differ in the file and read the same on the panel.
void CPanelConfig::NoteNamesAlikeAfterTheCut()
{
    // The three lists must keep the order source, destination, level, since t also selects the row
    // of m_nameCut that CheckName filled with the same numbers.
    static const eNameTableType kTypes[] = {NAME_SOURCE, NAME_DESTINATION, NAME_LEVEL};
    static const char* const kNames[] = {"Source", "Destination", "Level"};
    static const int kCounts[] = {NAME_TABLE_SOURCES, NAME_TABLE_DESTS, NAME_TABLE_LEVELS};
    if (NameTable == nullptr)
        return;
    for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < kCounts[t]; ++i) {
            const char* a = NameTable->GetName(kTypes[t], i);
            if (a == nullptr || a[0] == '\0')
                continue;
            // Starting at i + 1 compares each pair once and keeps a name from being matched with
            // itself.
            for (int j = i + 1; j < kCounts[t]; ++j) {
                const char* b = NameTable->GetName(kTypes[t], j);
                // At least one of the two must have been cut. Names that are equal in the file
                // itself are left alone, as the cut did not cause it.
                if ((m_nameCut[t][i] || m_nameCut[t][j]) && b != nullptr && strcmp(a, b) == 0)
                    Note("%s(%d) and %s(%d) both read \"%s\" after the cut", kNames[t], i + 1, kNames[t], j + 1, a);
            }
        }
    }
}

// Puts parser state, settings and findings back to their defaults. A load calls it before reading,
// and again when a compressed file cannot be opened, so a new field needs its default here or it
// carries over from the previous file.
void CPanelConfig::init()
{
    Semantics::init();
    mn_ind = btn_ind = js_ind = cl_ind = sp_ind = ds_ind = 0;
    src_ind = dst_ind = lvl_ind = 0;
    // With -1, AssignScroll refuses entries until a scroll object has opened. The other indexes
    // start at 0, so a property that stands before its object goes to the first item.
    scroll_ind = -1;
    scroll_kind = 0;
    num_menus = 1;
    planwerk = 0;
    show_breakaway = 1;
    m_syntaxError = false;
    m_stopped = false;
    m_refusals = 0;
    m_notes = 0;
    memset(m_nameCut, 0, sizeof m_nameCut);
    // Menus start as "Menu 1", "Menu 2" and so on under both names, so a menu the file does not
    // name still has something to show.
    for (int m = 0; m < PANEL_MAX_MENUS; ++m) {
        char name[16];
        snprintf(name, sizeof name, "Menu %d", m + 1);
        CopyText(nmenus[m].name, sizeof nmenus[m].name, name);
        CopyText(nmenus[m].secName, sizeof nmenus[m].secName, name);
        for (menu_button_t& b : nmenus[m].button) {
            b.type = 0;
            b.value = 0;
            b.name[0] = '\0';
            // Every field starts empty, so nothing of one file's keys is
            // carried into the next.
            b.property = 0;
            b.subpanel = 0;
            b.character = 0;
            memset(b.data, 0, sizeof b.data);
            memset(b.name, 0, sizeof b.name);
        }
    }
    for (subpanel_t& s : nsubpanel) {
        // Destinations are 1-based here, as in the file, so 1 is the first one. AssignDefDest
        // keeps to the same numbering.
        s.default_dest = 1;
        s.default_level = 0;
    }
    memset(js_button, 0, sizeof js_button);
    memset(ndisplay, 0, sizeof ndisplay);
    memset(&buddy_panel_config, 0, sizeof buddy_panel_config);
    // Colours past the 19 defaults alternate: index 19 gets 51, index 20 gets 12.
    for (int i = 0; i < PANEL_MAX_COLOURS; ++i)
        web_colours[i] = i < 19 ? kDefaultColours[i] : ((i & 1) ? 51u : 12u);
    if (NameTable != nullptr)
        NameTable->Init();
    memset(dest_scroll, 0, sizeof dest_scroll);
    memset(src_scroll, 0, sizeof src_scroll);
}

// Runs the parser with this object as its receiver, so x_startDefinition and x_assign are called
// from inside parse. The true result says that the parser ran, not that the text was in order.
bool CPanelConfig::ParseFrom(EStreamBuf* stream)
{
    Parser parser;
    parser.init(stream, this);
    parser.parse(0, nullptr);
    return true;
}

bool CPanelConfig::LoadPanelConfig(const char* folder, const char* filename, CNameTable* pNt)
{
    // A null name is turned away before anything is reset, so the settings of the last load stay.
    // The later failures leave the defaults instead.
    if (filename == nullptr)
        return false;
    // Has to be set before init, which then clears the table of this load and not the one of the
    // previous load.
    NameTable = pNt;
    NameTableUsed = false;
    m_compressed = false;
    // Start from the defaults whatever happens below: a file that fails, or
    // whose stream ends before the parser starts, leaves nothing of the
    // previous file behind.
    init();

    char path[PANEL_PATH_SIZE];
    if (!IDeviceConfigSource::IsPlainFileName(filename) || !KeslJoinPath(folder != nullptr ? folder : "", filename, path, sizeof path)) {
        SC_TRACE(TRACE_CONFIGURATION, "ERROR: Invalid config file %s\n", filename);
        return false;
    }
    // A binary header, where there is one, is skipped in both attempts below.
    const long start = CfgHasBinHeader(path) ? CFG_BIN_HEADER_LEN : 0;

    filebuf.setfile(path);
    filebuf.open('r');
    filebuf.setfilepos(start);
    // Probes for the run of '#' that marks a plain file. The read stands left of the && so that
    // each marker character is consumed even after a mismatch; for a plain file the parser then
    // starts right behind the marker.
    bool plain = true;
    for (unsigned i = 0; i < CFG_PLAIN_MARKER_LEN; ++i)
        plain = filebuf.sbumpc() == '#' && plain;
    if (plain) {
        SC_TRACE(TRACE_CONFIGURATION, "Reading un-compressed KESL file %s\n", path);
        ParseFrom(&filebuf);
        filebuf.close();
        on_load_completed();
        return true;
    }

    // The probe has consumed bytes that belong to the compressed data, so the file is opened again
    // and set back to the same start.
    filebuf.close();
    filebuf.setfile(path);
    filebuf.open('r');
    filebuf.setfilepos(start);
    SC_TRACE(TRACE_CONFIGURATION, "Reading compressed KESL file %s\n", path);
    // The decoders form a chain: the parser reads from lz, lz from huf, and huf from the file.
    EAhufBuf huf(huf_in, sizeof huf_in, huf_out, sizeof huf_out, 0);
    ELZ77Buf lz(lz_in, sizeof lz_in, lz_out, sizeof lz_out, 0, lz_buf, sizeof lz_buf);
    // The && stops at the first stage that fails, so lz is not opened on a huf that did not open.
    // One decoded '#' must come first; it shows that the data decoded to a panel file and is
    // consumed before parsing.
    bool ok = huf.open(&filebuf, 'r') != nullptr && lz.open(&huf, 'r') != nullptr && lz.sbumpc() == '#';
    if (ok) {
        m_compressed = true;
        ParseFrom(&lz);
    }
    // Closed in the reverse order of opening, because lz still refers to huf and huf to the file.
    // The tests are needed as either stage may not have been opened.
    if (lz.is_open())
        lz.close();
    if (huf.is_open())
        huf.close();
    filebuf.close();
    if (!ok) {
        init();
        SC_TRACE(TRACE_CONFIGURATION, "ERROR: Invalid config file %s\n", path);
        return false;
    }
    on_load_completed();
    return true;
}

// Runs after either way of reading, once the whole file is in. It needs the complete set of keys
// and names, because a key may refer to a menu that is defined further down.
void CPanelConfig::on_load_completed()
{
    // Values whose meaning depends on the key's function are checked once
    // the whole key is read, whatever order its properties came in. The
    // value stays: the key shows and does what its function gives for it,
    // never what it would for item 1.
    for (int m = 0; m < PANEL_MAX_MENUS; ++m) {
        for (int k = 0; k < 80; ++k) {
            menu_button_t& b = nmenus[m].button[k];
            // Values are 0-based by now: bV = 16 is stored as 15 and passes, bV = 17 is stored as
            // 16 and is refused. The message adds 1 to give the number as the file has it.
            if (b.type == KF_LEVEL && b.value >= 16)
                Refuse("menu %d key %d: Level value %u is not a level 1..16: the key shows \"Level %u\" and "
                       "selects nothing",
                       m + 1, k + 1, b.value + 1u, b.value + 1u);
            else if (b.type == KF_DEST_SRC_DISPLAY && b.value >= SC_MAX_DESTS)
                Refuse("menu %d key %d: Dest Src Display value %u is past the destinations: the key shows no "
                       "route and selects nothing",
                       m + 1, k + 1, b.value + 1u);
        }
    }
    NoteNamesAlikeAfterTheCut();
    // The first pass completes primary menu names from the legends of Primary Menu keys, the
    // second completes secondary names from Secondary Menu keys.
    for (int pass = 0; pass < 2; ++pass) {
        const int fn = pass == 0 ? KF_PRIMARY_MENU : KF_SECONDARY_MENU;
        for (int target = 0; target < PANEL_MAX_MENUS; ++target) {
            char* name = pass == 0 ? nmenus[target].name : nmenus[target].secName;
            // Since init names all menus, a name is empty here when the file set it to an empty
            // text. Such a menu takes its name from a key that leads to it.
            if (name[0] != '\0')
                continue;
            // The first match in menu and key order wins: the inner break ends the key loop, and
            // the name, now filled, ends the menu loop. A Menu key with bV = 3 holds value 2 and
            // so can name nmenus[2].
            for (int m = 0; m < PANEL_MAX_MENUS && name[0] == '\0'; ++m)
                for (const menu_button_t& b : nmenus[m].button)
                    if (b.type == fn && b.value == target && b.name[0] != '\0') {
                        // Copies the whole array of the key, so the menu name arrays must stay at
                        // least as long as b.name.
                        memcpy(name, b.name, sizeof b.name);
                        break;
                    }
        }
    }
}

// Null when the file's current menu or key is out of range. The key handlers drop the property
// then, so it does not land on a neighbouring key.
menu_button_t* CPanelConfig::CurrentButton()
{
    if (mn_ind < 0 || mn_ind >= PANEL_MAX_MENUS || btn_ind < 0 || btn_ind >= 80)
        return nullptr;
    return &nmenus[mn_ind].button[btn_ind];
}

// Remembers the item an object opens. An index stays current until the next object of its kind,
// which is how a key finds its menu: Button sets btn_ind while mn_ind still holds the menu around
// it.
void CPanelConfig::x_startDefinition()
{
    context_s* ctx = currentContext();
    if (ctx == nullptr)
        return;
    // The index is stored below even when it is out of range. Properties that follow are then
    // dropped by the range checks and do not go to the item opened before.
    const int n = Index(ctx->name);
    switch (Lookup(ctx->type, kObjects)) {
    // A scroll entry also moves the source index, so a source property that follows applies to
    // that index until the next Source object. DestScroll does the same with destinations.
    case PO_SRC_SCROLL:
        scroll_ind = n;
        scroll_kind = 2;
        src_ind = n;
        break;
    case PO_SOURCE:
        src_ind = n;
        CheckObjectIndex(ctx->type, ctx->name, n, NAME_TABLE_SOURCES);
        break;
    case PO_DEST_SCROLL:
        scroll_ind = n;
        scroll_kind = 1;
        dst_ind = n;
        break;
    case PO_DESTINATION:
        dst_ind = n;
        CheckObjectIndex(ctx->type, ctx->name, n, NAME_TABLE_DESTS);
        break;
    case PO_LEVEL:
        lvl_ind = n;
        CheckObjectIndex(ctx->type, ctx->name, n, NAME_TABLE_LEVELS);
        break;
    case PO_SUBPANEL:
        sp_ind = n;
        CheckObjectIndex(ctx->type, ctx->name, n, PANEL_MAX_SUBPANELS);
        break;
    case PO_MENU:
        mn_ind = n;
        // Follows the last valid menu opened and sets how far GetMenuSettings reaches: after index
        // 2 the menus 0 to 2 can be fetched. An index out of range leaves it alone.
        if (n >= 0 && n < PANEL_MAX_MENUS)
            num_menus = n + 1;
        CheckObjectIndex(ctx->type, ctx->name, n, PANEL_MAX_MENUS);
        break;
    case PO_BUTTON:
        btn_ind = n;
        CheckObjectIndex(ctx->type, ctx->name, n, 80);
        break;
    case PO_CLR:
        cl_ind = n;
        CheckObjectIndex(ctx->type, ctx->name, n, PANEL_MAX_COLOURS);
        break;
    case PO_JS_MAPPING:
        js_ind = n;
        CheckObjectIndex(ctx->type, ctx->name, n, PANEL_MAX_JOYSTICK);
        break;
    case PO_DISPLAY:
        ds_ind = n;
        CheckObjectIndex(ctx->type, ctx->name, n, PANEL_MAX_DISPLAYS);
        break;
    case PO_BUDDIES:
        // A further buddy list replaces the earlier one and does not add to it.
        buddy_panel_config.count = 0;
        break;
    case PO_GROUP:
        break;
    default:
        Note("unknown object type %s: ignored with what it holds", ctx->type);
        break;
    }
}

// What bV means depends on the function of the key, so bT has to come before bV in the file. While
// the type is still 0, a text would be read as a number.
void CPanelConfig::AssignButtonValue(menu_button_t* b, const char* rs)
{
    if (TextFunction(b->type)) {
        CheckText("bV text", rs);
        CopyText(b->data, sizeof b->data, rs);
        b->value = 0;
        return;
    }
    CheckNumberText("bV", rs);
    long v = KeslNumber(rs);
    // Numbers count from 1 in the file and from 0 in memory, except for the functions listed here
    // and below, which keep theirs as written.
    bool asWritten = b->type == KF_PREV_DEST || b->type == KF_NEXT_DEST || b->type == KF_PREV_SRC_PRESET ||
                     b->type == KF_NEXT_SRC_PRESET;
    // For these three functions it depends on fromPlanwerk, which must therefore stand before the
    // keys. Locks with bV = 4 is stored as 4 without it and as 3 with it.
    if (b->type == KF_LOCKS || b->type == KF_SRC_SCROLL_DOWN || b->type == KF_DST_SCROLL_DOWN)
        asWritten = planwerk == 0;
    // Zero is not lowered, so bV = 0 and bV = 1 both store 0.
    if (v > 0 && !asWritten)
        --v;
    // For a 1-based function, bV = 70000 becomes 69999 and is cut to 4463; the note reports 4464,
    // the number the file would need for the same effect. The test uses the lowered value, so
    // 65536 still fits as 65535.
    b->value = static_cast<uint16_t>(v);
    if (v < 0 || v > 0xFFFF)
        Note("menu %d key %d: bV = %s is cut to 16 bits: the key takes it as %u", mn_ind + 1, btn_ind + 1, rs,
             b->value + (asWritten ? 0u : 1u));
}

// Fills one entry of a scroll list. The list number comes from the value of the enclosing key and
// the entry from the scroll object, so bV has to be read before the scroll objects inside that
// key.
void CPanelConfig::AssignScroll(bool dest, const char* rs)
{
    context_s* ctx = currentContext();
    const char* want = dest ? "DestScroll" : "SrcScroll";
    const bool inScroll = ctx != nullptr && (strcmp(ctx->type, "DestScroll") == 0 || strcmp(ctx->type, "SrcScroll") == 0);
    auto isKey = [](const context_s* c) { return strcmp(c->type, "Button") == 0 || strcmp(c->type, "Btn") == 0; };
    // An enclosing key is required as well as a valid index, because btn_ind still points at the
    // last key after that key has ended.
    menu_button_t* b = getContext(isKey) != nullptr ? CurrentButton() : nullptr;
    if (!inScroll || b == nullptr) {
        Refuse("%s = %s outside a %s object of a key: ignored", dest ? "sDst" : "sSrc", rs, want);
        return;
    }
    // The value is stored as 16 bits unsigned, so the upper bound is enough. A scroll key with bV
    // = 3 selects list index 2.
    const int list = b->value;
    if (list >= PANEL_SCROLL_LISTS) {
        Refuse("%s = %s: scroll list %d of menu %d key %d is not 1..10: ignored", dest ? "sDst" : "sSrc", rs, list + 1,
               mn_ind + 1, btn_ind + 1);
        return;
    }
    if (scroll_ind < 0 || scroll_ind >= PANEL_SCROLL_ENTRIES) {
        Refuse("%s = %s: scroll entry %d is not 1..8: ignored", dest ? "sDst" : "sSrc", rs, scroll_ind + 1);
        return;
    }
    TSrcDest(&lists)[PANEL_SCROLL_LISTS][PANEL_SCROLL_ENTRIES] = dest ? dest_scroll : src_scroll;
    // Stored as written, without the step to 0-based that bV gets. Entries the file does not set
    // keep the 0 from init.
    lists[list][scroll_ind] = static_cast<TSrcDest>(KeslNumber(rs));
}

// Every property of a panel file. NUMBER: its value is read as a number
// (and a text that is none noted); NAMES: it fills the name table, and does
// nothing without one. A property with no function is accepted and ignored.
const CPanelConfig::SProperty* CPanelConfig::Property(const char* name)
{
    // buttonValue and bV carry no NUMBER flag, because for some functions they hold text;
    // AssignButtonValue checks the number itself once it knows the function.
    static const unsigned NUMBER = PROPERTY_NUMBER, NAMES = PROPERTY_NAMES;
    static const SProperty kProperties[] = {
        {"configName", nullptr, 0},
        {"fromPlanwerk", &CPanelConfig::AssignFromPlanwerk, 0},
        {"numDestinations", &CPanelConfig::AssignNumDests, NUMBER | NAMES},
        {"numSources", &CPanelConfig::AssignNumSources, NUMBER | NAMES},
        {"numLevels", &CPanelConfig::AssignNumLevels, NUMBER | NAMES},
        {"sourceName", &CPanelConfig::AssignSourceName, NAMES},
        {"sN", &CPanelConfig::AssignSourceName, NAMES},
        {"destinationName", &CPanelConfig::AssignDestName, NAMES},
        {"dN", &CPanelConfig::AssignDestName, NAMES},
        {"lvlName", &CPanelConfig::AssignLevelName, NAMES},
        {"lN", &CPanelConfig::AssignLevelName, NAMES},
        {"dLevels", &CPanelConfig::AssignDestLevels, NAMES},
        {"sLevels", &CPanelConfig::AssignSourceLevels, NAMES},
        {"sRm", &CPanelConfig::AssignSourceIndex, NUMBER | NAMES},
        {"dRm", &CPanelConfig::AssignDestIndex, NUMBER | NAMES},
        {"defaultDestination", nullptr, 0},
        {"defDest", &CPanelConfig::AssignDefDest, NUMBER},
        {"defLvl", &CPanelConfig::AssignDefLevel, NUMBER},
        {"menuName", &CPanelConfig::AssignMenuName, 0},
        {"secMenuName", &CPanelConfig::AssignSecMenuName, 0},
        {"buttonType", &CPanelConfig::AssignKeyFunction, 0},
        {"bT", &CPanelConfig::AssignKeyFunction, 0},
        {"buttonValue", &CPanelConfig::AssignKeyValue, 0},
        {"bV", &CPanelConfig::AssignKeyValue, 0},
        {"buttonLegend", &CPanelConfig::AssignKeyLegend, 0},
        {"bL", &CPanelConfig::AssignKeyLegend, 0},
        {"buttonProperty", &CPanelConfig::AssignKeyMenuType, NUMBER},
        {"bP", &CPanelConfig::AssignKeyMenuType, NUMBER},
        {"sPI", &CPanelConfig::AssignKeySubpanel, NUMBER},
        {"cV", &CPanelConfig::AssignColour, NUMBER},
        {"jsDest", &CPanelConfig::AssignJoystickDest, NUMBER},
        {"jsSrc", &CPanelConfig::AssignJoystickSource, NUMBER},
        {"jsMode", &CPanelConfig::AssignJoystickMode, NUMBER},
        {"jsLevel", &CPanelConfig::AssignJoystickLevel, NUMBER},
        {"disDest", &CPanelConfig::AssignDisplayDest, NUMBER},
        {"disLvl", &CPanelConfig::AssignDisplayLevel, NUMBER},
        {"disType", &CPanelConfig::AssignDisplayType, NUMBER},
        {"vebusAddress", &CPanelConfig::AssignBuddy, NUMBER},
        {"showBreakaway", &CPanelConfig::AssignBreakaway, NUMBER},
        {"sDst", &CPanelConfig::AssignDestScroll, NUMBER},
        {"sSrc", &CPanelConfig::AssignSourceScroll, NUMBER},
    };
    // Names must match exactly, including capitals. Aliases such as bT and buttonType are separate
    // rows with the same handler, so a change to one row has to be made in the other too.
    for (const SProperty& p : kProperties)
        if (strcmp(p.Name, name) == 0)
            return &p;
    return nullptr;
}

void CPanelConfig::x_assign(const char* ls, const char* /*op*/, const char* rs)
{
    if (ls == nullptr)
        return;
    // A missing value becomes an empty text, so handlers can read v.Text without a null test;
    // AssignKeyLegend relies on this when it takes the first character.
    const SValue v = {ls, rs != nullptr ? rs : "", KeslNumber(rs != nullptr ? rs : "")};
    const SProperty* p = Property(ls);
    if (p == nullptr) {
        Note("unknown key %s: ignored", ls);
        return;
    }
    // Done before the name table is tested, so a bad number is noted even when the load has no
    // table.
    if ((p->Flags & PROPERTY_NUMBER) != 0)
        CheckNumberText(ls, v.Text);
    // Handlers of NAMES properties use NameTable without testing it. A new handler that touches
    // the table therefore needs this flag in its row.
    if ((p->Flags & PROPERTY_NAMES) != 0) {
        if (NameTable == nullptr)
            return;
        NameTableUsed = true;
    }
    if (p->Assign != nullptr)
        (this->*p->Assign)(v);
}

// The presence of the property counts and its value is not read. It affects keys read after it,
// through AssignButtonValue.
void CPanelConfig::AssignFromPlanwerk(const SValue&)
{
    planwerk = 1;
}

void CPanelConfig::AssignNumDests(const SValue& v)
{
    // Sets the count and then reads it back, so that CheckCount can report when the table took a
    // different number. Sources and levels work the same way.
    NameTable->SetMaxDests(static_cast<int>(v.Number));
    CheckCount(v.Key, v.Text, v.Number, NameTable->GetMaxDest());
}

void CPanelConfig::AssignNumSources(const SValue& v)
{
    NameTable->SetMaxSources(static_cast<int>(v.Number));
    CheckCount(v.Key, v.Text, v.Number, NameTable->GetMaxSource());
}

void CPanelConfig::AssignNumLevels(const SValue& v)
{
    NameTable->SetMaxLevels(static_cast<int>(v.Number));
    CheckCount(v.Key, v.Text, v.Number, NameTable->GetMaxLevel());
}

void CPanelConfig::AssignSourceName(const SValue& v)
{
    NameTable->SetName(NAME_SOURCE, src_ind, v.Text);
    CheckName(0, src_ind, v.Text);
}

void CPanelConfig::AssignDestName(const SValue& v)
{
    NameTable->SetName(NAME_DESTINATION, dst_ind, v.Text);
    CheckName(1, dst_ind, v.Text);
}

void CPanelConfig::AssignLevelName(const SValue& v)
{
    NameTable->SetName(NAME_LEVEL, lvl_ind, v.Text);
    CheckName(2, lvl_ind, v.Text);
}

void CPanelConfig::AssignDestLevels(const SValue& v)
{
    // The test keeps out -1, which the cast to unsigned short would turn into index 65535.
    if (dst_ind >= 0)
        NameTable->SetValidLevels(NAME_DESTINATION, static_cast<unsigned short>(dst_ind), DecodeLevelString(v.Text));
}

void CPanelConfig::AssignSourceLevels(const SValue& v)
{
    if (src_ind >= 0)
        NameTable->SetValidLevels(NAME_SOURCE, static_cast<unsigned short>(src_ind), DecodeLevelString(v.Text));
}

void CPanelConfig::AssignSourceIndex(const SValue& v)
{
    // Links the panel's own source number to the source's number in the system. The guard is
    // needed for the same cast as in AssignDestLevels.
    if (src_ind >= 0)
        NameTable->SetSystemIndex(NAME_SOURCE, static_cast<unsigned short>(src_ind),
                                  static_cast<unsigned short>(KeslIndex(v.Text)));
}

void CPanelConfig::AssignDestIndex(const SValue& v)
{
    if (dst_ind >= 0)
        NameTable->SetSystemIndex(NAME_DESTINATION, static_cast<unsigned short>(dst_ind),
                                  static_cast<unsigned short>(KeslIndex(v.Text)));
}

void CPanelConfig::AssignDefDest(const SValue& v)
{
    if (sp_ind < 0 || sp_ind >= PANEL_MAX_SUBPANELS)
        return;
    // A destination out of range leaves the earlier one in place, which is 1 unless the file has
    // already set another.
    if (v.Number < 1 || v.Number > static_cast<long>(SC_MAX_DESTS)) {
        Refuse("subpanel %d: defDest %s is not a destination 1..64: the subpanel keeps destination %u", sp_ind + 1,
               v.Text, nsubpanel[sp_ind].default_dest);
        return;
    }
    nsubpanel[sp_ind].default_dest = static_cast<uint32_t>(v.Number);
}

void CPanelConfig::AssignDefLevel(const SValue& v)
{
    // The mask is taken as a number; a text that is none selects no level, as CheckNumberText
    // notes.
    if (sp_ind >= 0 && sp_ind < PANEL_MAX_SUBPANELS)
        nsubpanel[sp_ind].default_level = static_cast<uint32_t>(v.Number);
}

void CPanelConfig::AssignMenuName(const SValue& v)
{
    if (mn_ind >= 0 && mn_ind < PANEL_MAX_MENUS) {
        CopyText(nmenus[mn_ind].name, sizeof nmenus[mn_ind].name, v.Text);
        CheckText(v.Key, v.Text);
    }
}

void CPanelConfig::AssignSecMenuName(const SValue& v)
{
    if (mn_ind >= 0 && mn_ind < PANEL_MAX_MENUS) {
        CopyText(nmenus[mn_ind].secName, sizeof nmenus[mn_ind].secName, v.Text);
        CheckText(v.Key, v.Text);
    }
}

void CPanelConfig::AssignKeyFunction(const SValue& v)
{
    menu_button_t* b = CurrentButton();
    if (b == nullptr)
        return;
    // An unknown function gives type 0, which leaves the key unassigned. The type also decides how
    // AssignKeyValue and AssignKeyLegend read their text, so it has to come first.
    b->type = static_cast<uint16_t>(Lookup(v.Text, kFunctions));
    if (b->type == 0)
        Note(
            "menu %d key %d: %s = \"%s\" is no key function (the names are as written, in capitals): the key "
            "is unassigned",
            mn_ind + 1, btn_ind + 1, v.Key, v.Text);
}

void CPanelConfig::AssignKeyValue(const SValue& v)
{
    if (menu_button_t* b = CurrentButton())
        AssignButtonValue(b, v.Text);
}

void CPanelConfig::AssignKeyLegend(const SValue& v)
{
    menu_button_t* b = CurrentButton();
    if (b == nullptr)
        return;
    // For the two character functions the legend is the character the key adds. Its first byte is
    // kept, an empty text gives 0, and the name stays as it was.
    if (b->type == KF_ADD_STRING_CHAR || b->type == KF_CLEAR_ADD_CATEGORY_CHAR) {
        b->character = v.Text[0];
        return;
    }
    CopyText(b->name, sizeof b->name, v.Text);
    CheckText(v.Key, v.Text);
}

void CPanelConfig::AssignKeyMenuType(const SValue& v)
{
    menu_button_t* b = CurrentButton();
    // The menu type is stored for keys of the first menu; keys of other menus keep 0. The range
    // below is checked for all menus, and the number is stored as written even when it is noted.
    if (b != nullptr && mn_ind == 0)
        b->property = static_cast<uint16_t>(v.Number);
    if (v.Number < 0 || v.Number > 2)
        Note("menu %d key %d: %s = %s is no menu type 0..2: the key is static", mn_ind + 1, btn_ind + 1, v.Key, v.Text);
}

void CPanelConfig::AssignKeySubpanel(const SValue& v)
{
    menu_button_t* b = CurrentButton();
    if (b == nullptr)
        return;
    // Subpanels are counted from 0 here, unlike menus and keys. A bad number gets
    // PANEL_NO_SUBPANEL, because leaving the default 0 would tie the key to the first subpanel.
    if (v.Number < 0 || v.Number >= PANEL_MAX_SUBPANELS) {
        Refuse("menu %d key %d: sPI %s is not a subpanel 0..7: the key belongs to no subpanel", mn_ind + 1, btn_ind + 1,
               v.Text);
        b->subpanel = PANEL_NO_SUBPANEL;
        return;
    }
    b->subpanel = static_cast<int>(v.Number);
}

void CPanelConfig::AssignColour(const SValue& v)
{
    // The number indexes colour_trans, so it must lie in 0 to 12. Otherwise the colour keeps its
    // default.
    if (cl_ind >= 0 && cl_ind < PANEL_MAX_COLOURS && v.Number >= 0 && v.Number <= 12)
        web_colours[cl_ind] = colour_trans[v.Number];
}

joystick_t* CPanelConfig::CurrentJoystick()
{
    return js_ind >= 0 && js_ind < PANEL_MAX_JOYSTICK ? &js_button[js_ind] : nullptr;
}

// A joystick's destination or source, 1-based in the file.
uint16_t CPanelConfig::JoystickIndex(const SValue& v)
{
    // Lowers the number to 0-based and cuts it to 16 bits: 1 gives 0 and 65536 gives 65535, both
    // without a note. For 0 the result wraps to 65535, and the note reports 65536.
    if (v.Number < 1 || v.Number > 0x10000)
        Note("jsMapping(%d): %s = %s is cut to 16 bits: the card uses %u", js_ind + 1, v.Key, v.Text,
             static_cast<uint16_t>(v.Number - 1) + 1u);
    return static_cast<uint16_t>(v.Number - 1);
}

void CPanelConfig::AssignJoystickDest(const SValue& v)
{
    if (joystick_t* j = CurrentJoystick())
        j->dest = JoystickIndex(v);
}

void CPanelConfig::AssignJoystickSource(const SValue& v)
{
    if (joystick_t* j = CurrentJoystick())
        j->src = JoystickIndex(v);
}

void CPanelConfig::AssignJoystickMode(const SValue& v)
{
    // Mode and level are stored as written, while the destination and source go through
    // JoystickIndex.
    if (joystick_t* j = CurrentJoystick())
        j->mode = static_cast<uint16_t>(v.Number);
}

void CPanelConfig::AssignJoystickLevel(const SValue& v)
{
    if (joystick_t* j = CurrentJoystick())
        j->level = static_cast<uint32_t>(v.Number);
}

// Null when the current display is out of range, in which case the three display handlers drop
// their value.
display_t* CPanelConfig::CurrentDisplay()
{
    return ds_ind >= 0 && ds_ind < PANEL_MAX_DISPLAYS ? &ndisplay[ds_ind] : nullptr;
}

void CPanelConfig::AssignDisplayDest(const SValue& v)
{
    // Kept as the file has it, without the step to 0-based that a joystick destination gets.
    if (display_t* d = CurrentDisplay())
        d->display_dest = static_cast<uint32_t>(v.Number);
}

void CPanelConfig::AssignDisplayLevel(const SValue& v)
{
    if (display_t* d = CurrentDisplay())
        d->display_level = static_cast<uint32_t>(v.Number);
}

void CPanelConfig::AssignDisplayType(const SValue& v)
{
    if (display_t* d = CurrentDisplay())
        d->display_type = static_cast<uint32_t>(v.Number);
}

void CPanelConfig::AssignBuddy(const SValue& v)
{
    if (v.Number < 0 || v.Number >= PANEL_BUS_ADDRESSES) {
        Refuse("vebusAddress %s is not a bus address 0..63: ignored", v.Text);
        return;
    }
    // Addresses are stored in file order. Once the list is full, further ones are dropped without
    // a refusal.
    if (buddy_panel_config.count < PANEL_BUDDY_ADDRESSES)
        buddy_panel_config.vebusAddress[buddy_panel_config.count++] = static_cast<int>(v.Number & 0xFFFF);
}

void CPanelConfig::AssignBreakaway(const SValue& v)
{
    show_breakaway = static_cast<int>(v.Number);
}

void CPanelConfig::AssignDestScroll(const SValue& v)
{
    AssignScroll(true, v.Text);
}

void CPanelConfig::AssignSourceScroll(const SValue& v)
{
    AssignScroll(false, v.Text);
}

void CPanelConfig::CheckCount(const char* key, const char* text, long number, int used)
{
    // Compares what the file asked for with what the name table reports after the setter, so the
    // limit is not repeated here.
    if (number != used)
        Note("%s = %s is cut: the card uses %d", key, text, used);
}

const new_menu_t* CPanelConfig::GetMenuSettings(int menu) const
{
    // The first menu can be fetched even if the file defines none, since num_menus does not fall
    // below 1; it then holds the defaults.
    return menu >= 0 && menu < num_menus && menu < PANEL_MAX_MENUS ? &nmenus[menu] : nullptr;
}

const subpanel_t* CPanelConfig::GetSubpanelSettings(int subpanel) const
{
    // Reaches as far as the subpanel opened last: with sp_ind 2, subpanels 0 to 2 are returned and
    // 3 gives null. An index of -1 counts as 0, and one that is too large is held back by the
    // array bound. The colour, display and joystick getters follow the same rule.
    const int last = sp_ind > 0 ? sp_ind : 0;
    return subpanel >= 0 && subpanel <= last && subpanel < PANEL_MAX_SUBPANELS ? &nsubpanel[subpanel] : nullptr;
}

unsigned CPanelConfig::GetLCDColours(int colIdx) const
{
    const int last = cl_ind > 0 ? cl_ind : 0;
    // A colour past the last one opened reads as 0, not as the default that init stored for it.
    return colIdx >= 0 && colIdx <= last && colIdx < PANEL_MAX_COLOURS ? web_colours[colIdx] : 0;
}

const display_t* CPanelConfig::GetDisplaySettings(int display) const
{
    const int last = ds_ind > 0 ? ds_ind : 0;
    return display >= 0 && display <= last && display < PANEL_MAX_DISPLAYS ? &ndisplay[display] : nullptr;
}

const joystick_t* CPanelConfig::GetJoystickSettings(int joystick) const
{
    const int last = js_ind > 0 ? js_ind : 0;
    return joystick >= 0 && joystick <= last && joystick < PANEL_MAX_JOYSTICK ? &js_button[joystick] : nullptr;
}
