// The protocol table of this card. A new protocol kind is its own files plus
// its line in protocol_table.cpp (and the include of its header there).
#pragma once

#include "common/base/protocol_kind.h"

// The table of this card, with a line for every number 0..PROTOCOL_MAX-1.
const CProtocolTable& BuiltInProtocolTable();
