// Adaptive Huffman coder (FGK with an escape leaf) for the outer stage of
// compressed configuration files.
//
// A stream is 4 zero bytes, then for each byte its code in the current tree
// (bits most significant first), or the code of the escape leaf (NYT)
// followed by the 8 bits of a byte not seen before, then the end-of-stream
// code, the last byte filled with 0 bits. Encoder and decoder update the same
// model after every byte, so both always hold the same tree.
#pragma once

#include <stdint.h>

#include "lib/util/ecompbuf.h"

const int AHUF_NYT = 256;       // escape: a byte new to the tree follows
const int AHUF_EOS = 257;       // end of stream
const int AHUF_INTERNAL = 258;  // symbol of an internal node
const int AHUF_SYMBOLS = 258;
const int AHUF_NODES = 516;     // 258 leaves and 257 internal nodes fit
const int AHUF_MAX_CODE = 272;  // longest code (tree depth <= 257) plus an escaped byte

struct nodetype {
    uint32_t weight;
    int16_t symbol;  // 0..255, AHUF_NYT, AHUF_EOS or AHUF_INTERNAL
    int16_t left, right, parent;
    int16_t next, prev;  // neighbours in the ordered node list, lowest to highest
    int16_t head;        // slot naming the highest node of this node's weight block
};

struct ahuff_s {
    int16_t loc[AHUF_SYMBOLS];  // leaf of each symbol, -1 when not in the tree
    nodetype node_pool[AHUF_NODES];
    int16_t nodes_used;                  // nodes are taken in order and never given back
    int16_t block_leader[AHUF_NODES];    // the slots that nodetype::head names
    int16_t free_slots[AHUF_NODES];      // stack of unused slots
    int16_t free_slot_count;
    int16_t tree;   // root
    int16_t lhead;  // lowest node of the list: always the NYT leaf
    int16_t rnode;  // decoding: where a partly read code stopped
    uint8_t outcch; // the byte being filled or emptied
    int bloc;       // decoding: bits left in outcch; encoding: bits filled
    int first_call; // leading zero bytes still to write or check
    bool done;
    int nyt;        // decoding: bits still to read of an escaped byte
    int nyt_ch;     // ... and its value so far
    // Encoding: bits of the code being written, and how far it is out.
    uint8_t code[AHUF_MAX_CODE];
    int code_len;
    int code_pos;
    bool eos_queued;
};

class EAhufBuf : public ECompBuf {
public:
    EAhufBuf(unsigned char* in, unsigned long in_size, unsigned char* out, unsigned long out_size,
             unsigned long putback_size);

    void init_compress() override;
    void init_decompress() override;
    int compress(const unsigned char* in, unsigned char* out, unsigned long& inLen, unsigned long& outLen) override;
    int decompress(const unsigned char* in, unsigned char* out, unsigned long& inLen, unsigned long& outLen) override;
    // Queues the end-of-stream code; the next compress calls write it out.
    void finalise();
    // Decoding: the end-of-stream code has been read (a stream without it
    // was cut short).
    bool ended_by_symbol() const { return s_.done; }

    // Checks every invariant of the model (links, weights, order, blocks);
    // for tests.
    bool check_model() const;

protected:
    int finish_compress(unsigned char* out, unsigned long& outLen) override;

private:
    void init_model();
    bool add_symbol(int sym);
    void increment(int q);
    void swap_tree(int a, int b);
    void swap_list(int a, int b);
    int new_slot(int leader);
    void queue_code(int sym);
    bool emit(unsigned char* out, unsigned long& produced, unsigned long avail);

    ahuff_s s_;
};
