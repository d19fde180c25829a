// Reader of router map files ("router%02x.kesl"): logical destinations and
// sources of one router to its outputs and inputs per level, the audio
// offsets, and which destinations feed the router's monitors.
#pragma once

#include <stdint.h>

#include "config/router_map_reader.h"
#include "kesl/semantics.h"
#include "lib/util/efilebuf.h"

enum ri_link_token_t {
    SL_OBJ_INVALID_TOKEN = 0,
    SL_OBJ_KNOWN_AUDIO_OFFSETS = 1,
    SL_OBJ_KNOWN_NULL_SRC = 2,
    SL_OBJ_KNOWN_DST_OUTPUTS = 3,
    SL_OBJ_DST_DEF = 4,
    SL_OBJ_LEVELOUTPUT = 5,
    SL_OBJ_KNOWN_SRC_OUTPUTS = 6,
    SL_OBJ_SRC_DEF = 7,
    SL_OBJ_LEVELINPUT = 8,
    SL_ITEM_AUDIO_OUTPUT_OFFSET = 9,
    SL_ITEM_AUDIO_INPUT_OFFSET = 10,
    SL_ITEM_AUDIO_OFFSET_LEVELS = 11,
    SL_ITEM_OUTPUT_NUMBER = 12,
    SL_ITEM_OUTPUT_MONITOR = 13,
    SL_ITEM_INPUT_MONITOR = 14,
    SL_ITEM_OUTPUT_LEVEL = 15,
    SL_ITEM_INPUT_NUMBER = 16,
    SL_ITEM_INPUT_LEVEL = 17,
    SL_NUM_RI_LINK_TOKEN = 18,
};

class CRouterIoParser : public Semantics, public IRouterMapReader {
public:
    CRouterIoParser();

    // Clears map and monitors, then reads dir + file into them. True only for
    // a file that opened and parsed without a syntax error.
    bool Init(const char* dir, const char* file, IRouterMapSink* map) override;
    bool LoadConfig(const char* dir, const char* file);
    TSrcDest GetOutputMonitor(int n) const override;
    TSrcDest GetInputMonitor(int n) const override;

    using Semantics::x_assign;
    void x_startDefinition() override;
    void x_endDefinition() override;
    void x_assign(const char* name, const char* op, const char* value) override;

private:
    uint32_t current_dest;          // 0-based, selected by the enclosing objects
    uint32_t current_dest_level;
    uint32_t current_source;
    uint32_t current_source_level;
    int32_t input_output_number;    // 0-based; -1 = not given
    TLevel input_output_level;      // router levels being collected
    TSrcDest outputMonitor[8];      // 65535 = none
    TSrcDest inputMonitor[8];
    IRouterMapSink* RouteMap;
    TLevel m_lAudioOffsetLevels;
    uint32_t m_nAudioOutputOffset;
    uint32_t m_nAudioInputOffset;
    EFileBuf filebuf;
};
