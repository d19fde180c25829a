/*
 * Turns a router map file into calls on an IRouterMapSink, using parser callbacks. The start of an
 * object stores its number as the current destination, source or level, assignments collect a
 * number and a level mask, and the end of a LevelOutput or LevelInput sends the finished mapping
 * to the sink. Monitors go to arrays in the reader instead. The audio offsets apply only to
 * mappings that end after the KnownAudioOffsets object has ended, so the order of objects in the
 * file matters.
 */
#include "config/router_io_parser.h"

#include "common/base/sc_assert.h"
#include "config/kesl_reader_util.h"
#include "kesl/parser.h"

namespace {

// The containers for destinations, sources and the null source are recognised but trigger no
// action in the callbacks below.
const SKeslName kObjects[] = {
    {SL_OBJ_KNOWN_AUDIO_OFFSETS, "KnownAudioOffsets"}, {SL_OBJ_KNOWN_NULL_SRC, "KnownNullSource"},
    {SL_OBJ_KNOWN_DST_OUTPUTS, "KnownDestOutputs"},    {SL_OBJ_DST_DEF, "Dst"},
    {SL_OBJ_LEVELOUTPUT, "LevelOutput"},               {SL_OBJ_KNOWN_SRC_OUTPUTS, "KnownSourceInputs"},
    {SL_OBJ_SRC_DEF, "Src"},                           {SL_OBJ_LEVELINPUT, "LevelInput"},
};

const SKeslName kKeys[] = {
    {SL_ITEM_AUDIO_OUTPUT_OFFSET, "AudioOutputOffset"}, {SL_ITEM_AUDIO_INPUT_OFFSET, "AudioInputOffset"},
    {SL_ITEM_AUDIO_OFFSET_LEVELS, "AudioOffsetLevels"}, {SL_ITEM_OUTPUT_NUMBER, "OutputNumber"},
    {SL_ITEM_OUTPUT_MONITOR, "OutputMonitor"},          {SL_ITEM_INPUT_MONITOR, "InputMonitor"},
    {SL_ITEM_OUTPUT_LEVEL, "OutputLevel"},              {SL_ITEM_INPUT_NUMBER, "InputNumber"},
    {SL_ITEM_INPUT_LEVEL, "InputLevel"},
};

int ObjectKind(const context_s* ctx)
{
    return ctx != nullptr ? KeslLookup(ctx->type, kObjects, sizeof kObjects / sizeof kObjects[0]) : 0;
}

}  // namespace

CRouterIoParser::CRouterIoParser()
    : current_dest(0),
      current_dest_level(0),
      current_source(0),
      current_source_level(0),
      input_output_number(-1),
      input_output_level(0),
      RouteMap(nullptr),
      m_lAudioOffsetLevels(0),
      m_nAudioOutputOffset(0),
      m_nAudioInputOffset(0)
{
    for (int i = 0; i < 8; ++i)
        outputMonitor[i] = inputMonitor[i] = SRCDEST_NONE;
}

bool CRouterIoParser::Init(const char* dir, const char* file, IRouterMapSink* map)
{
    // x_endDefinition writes through RouteMap without a test of its own.
    FATAL_ASSERT(map != nullptr);
    Semantics::init();
    RouteMap = map;
    current_dest = current_dest_level = current_source = current_source_level = 0;
    input_output_number = -1;
    input_output_level = 0;
    m_lAudioOffsetLevels = 0;
    m_nAudioOutputOffset = m_nAudioInputOffset = 0;
    // The map is emptied before the file is opened, so a file that cannot be opened leaves no old
    // mappings behind.
    RouteMap->Init();
    for (int i = 0; i < 8; ++i)
        outputMonitor[i] = inputMonitor[i] = SRCDEST_NONE;
    return LoadConfig(dir, file);
}

bool CRouterIoParser::LoadConfig(const char* dir, const char* file)
{
    char path[255];  // what the file stream can hold
    if (!KeslJoinPath(dir, file, path, sizeof path))
        return false;
    filebuf.setfile(path);
    if (filebuf.open('r') == nullptr)
        return false;
    Parser parser;
    parser.init(&filebuf, this);
    int result = parser.parse(0, nullptr);
    filebuf.close();
    return result == 0;
}

TSrcDest CRouterIoParser::GetOutputMonitor(int n) const
{
    return n >= 0 && n < 8 ? outputMonitor[n] : SRCDEST_NONE;
}

TSrcDest CRouterIoParser::GetInputMonitor(int n) const
{
    return n >= 0 && n < 8 ? inputMonitor[n] : SRCDEST_NONE;
}

void CRouterIoParser::x_startDefinition()
{
    context_s* ctx = currentContext();
    const uint32_t n = ctx != nullptr ? KeslIndex(ctx->name) : 0;
    switch (ObjectKind(ctx)) {
    case SL_OBJ_KNOWN_AUDIO_OFFSETS:
        // While this object is open, current_dest and current_source hold the two audio offsets
        // instead of indices; x_endDefinition moves them to their own fields.
        current_dest = current_source = 0;
        input_output_level = 0;
        break;
    case SL_OBJ_DST_DEF:
        current_dest = n;
        break;
    case SL_OBJ_LEVELOUTPUT:
        current_dest_level = n;
        // Cleared per object so that a number or mask from the previous LevelOutput cannot carry
        // over.
        input_output_number = -1;
        input_output_level = 0;
        break;
    case SL_OBJ_SRC_DEF:
        current_source = n;
        break;
    case SL_OBJ_LEVELINPUT:
        current_source_level = n;
        input_output_number = -1;
        input_output_level = 0;
        break;
    default:
        break;
    }
}

void CRouterIoParser::x_endDefinition()
{
    switch (ObjectKind(currentContext())) {
    case SL_OBJ_LEVELOUTPUT: {
        if (input_output_number == -1)
            break;
        // Without an OutputLevel the mapping uses the router level of the same index. A
        // LevelOutput "2" with OutputNumber "5" gives level index 1, output 4 and mask
        // LevelBit(1); if that level is among the audio offset levels and the offset is 32, output
        // becomes 36.
        TLevel mask = input_output_level != 0 ? input_output_level : LevelBit(current_dest_level);
        uint32_t output = static_cast<uint32_t>(input_output_number);
        // The system level decides whether the offset applies, not the router levels in mask.
        if ((m_lAudioOffsetLevels & LevelBit(current_dest_level)) != 0)
            output += m_nAudioOutputOffset;
        RouteMap->SetRouterDestOutput(current_dest, current_dest_level, output, mask);
        break;
    }
    case SL_OBJ_LEVELINPUT: {
        if (input_output_number == -1)
            break;
        TLevel mask = input_output_level != 0 ? input_output_level : LevelBit(current_source_level);
        uint32_t input = static_cast<uint32_t>(input_output_number);
        if ((m_lAudioOffsetLevels & LevelBit(current_source_level)) != 0)
            input += m_nAudioInputOffset;
        RouteMap->SetRouterSrceInput(current_source, current_source_level, input, mask);
        break;
    }
    case SL_OBJ_KNOWN_AUDIO_OFFSETS:
        // The offsets are unsigned, so a negative number in the file becomes huge and fails the
        // test. One bad part drops all three values, which leaves later mappings without an
        // offset.
        if (current_dest < 64 && current_source < 64 && input_output_level != 0) {
            m_nAudioOutputOffset = current_dest;
            m_nAudioInputOffset = current_source;
            m_lAudioOffsetLevels = input_output_level;
        } else {
            m_nAudioOutputOffset = m_nAudioInputOffset = 0;
            m_lAudioOffsetLevels = 0;
        }
        break;
    default:
        break;
    }
}

void CRouterIoParser::x_assign(const char* name, const char*, const char* value)
{
    const long number = KeslNumber(value);
    switch (KeslLookup(name, kKeys, sizeof kKeys / sizeof kKeys[0])) {
    case SL_ITEM_AUDIO_OUTPUT_OFFSET:
        current_dest = static_cast<uint32_t>(number);
        break;
    case SL_ITEM_AUDIO_INPUT_OFFSET:
        current_source = static_cast<uint32_t>(number);
        break;
    case SL_ITEM_AUDIO_OFFSET_LEVELS:
    case SL_ITEM_OUTPUT_LEVEL:
    case SL_ITEM_INPUT_LEVEL:
        input_output_level = DecodeLevelString(value);
        break;
    case SL_ITEM_OUTPUT_NUMBER:
    case SL_ITEM_INPUT_NUMBER:
        input_output_number = static_cast<int32_t>(KeslIndex(value));  // 0 and bad numbers: -1
        break;
    case SL_ITEM_OUTPUT_MONITOR:
        // Monitor numbers are 1-based: OutputMonitor "3" in Dst "12" stores 11 at position 2. A
        // Dst with an unusable number has index 0xFFFFFFFF, which narrows to 65535, the value for
        // none.
        if (number >= 1 && number <= 8)
            outputMonitor[number - 1] = static_cast<TSrcDest>(current_dest);
        break;
    case SL_ITEM_INPUT_MONITOR:
        if (number >= 1 && number <= 8)
            inputMonitor[number - 1] = static_cast<TSrcDest>(current_dest);
        break;
    default:
        break;
    }
}
