// Reader of name-table files ("sysnames.kesl", "disnames.kesl"): names,
// counts, valid levels and renumbering into one CNameTable. Used on the main
// task during a reconfiguration.
#pragma once

#include <stdint.h>

#include "kesl/semantics.h"
#include "lib/util/efilebuf.h"
#include "panel/name_table.h"

class CNametableConfig : public Semantics {
public:
    CNametableConfig();

    // Clears the table, then loads dir + file into it. False when the file
    // is missing, does not start with five '#' or the path is too long.
    bool Init(const char* dir, const char* file, CNameTable* table);
    bool LoadNameTable(const char* dir, const char* file);

    bool Used() const { return NameTableUsed; }

    using Semantics::x_assign;
    void x_endDefinition() override {}
    void x_assign(const char* name, const char* op, const char* value) override;

private:
    CNameTable* NameTable;
    bool NameTableUsed;   // a recognised key was applied
    EFileBuf filebuf;
    uint32_t src_ind;     // 0-based, selected by the innermost object
    uint32_t dst_ind;
    uint32_t lvl_ind;
};
