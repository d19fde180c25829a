/*
 * Codes and decodes bytes with a Huffman tree that changes after each byte, all of its state being
 * in s_. The nodes also form a list ordered by weight, in which nodes of equal weight make up a
 * block; increment uses the list to keep the tree valid as weights grow. Coder and decoder must
 * make the same add_symbol and increment calls in the same order, or their trees drift apart and
 * the rest of the stream is unreadable. Partly handled codes stay in s_, so a call may stop at any
 * full or empty buffer and the next one goes on from there.
 */
#include "lib/util/eahufbuf.h"

#include <string.h>

EAhufBuf::EAhufBuf(unsigned char* in, unsigned long in_size, unsigned char* out, unsigned long out_size,
                   unsigned long putback_size)
    : ECompBuf(in, in_size, out, out_size, putback_size), s_()
{
    h_ = &s_;
}

// Nodes hold a slot number and the slot names the leader of their block, so a new leader costs one
// write instead of one for each node in the block.
int EAhufBuf::new_slot(int leader)
{
    // Never empty: there are as many slots as nodes and each block has a node.
    int slot = s_.free_slots[--s_.free_slot_count];
    s_.block_leader[slot] = static_cast<int16_t>(leader);
    return slot;
}

// Both directions start here, and the memset also clears the bit buffer, the pending code and the
// done flag. The end-of-stream symbol gets its leaf at once, so it never needs an escape.
void EAhufBuf::init_model()
{
    memset(&s_, 0, sizeof s_);
    for (int i = 0; i < AHUF_SYMBOLS; ++i)
        s_.loc[i] = -1;
    for (int i = 0; i < AHUF_NODES; ++i)
        s_.free_slots[i] = static_cast<int16_t>(AHUF_NODES - 1 - i);
    s_.free_slot_count = AHUF_NODES;

    nodetype& nyt = s_.node_pool[0];
    nyt.weight = 0;
    nyt.symbol = AHUF_NYT;
    nyt.left = nyt.right = nyt.parent = nyt.next = nyt.prev = -1;
    nyt.head = static_cast<int16_t>(new_slot(0));
    s_.nodes_used = 1;
    s_.loc[AHUF_NYT] = 0;
    s_.tree = 0;
    s_.lhead = 0;
    // The start tree: NYT and end of stream under a root of weight 1.
    add_symbol(AHUF_EOS);
    // Set after add_symbol, which has moved the root from the NYT leaf to a new internal node.
    s_.rnode = s_.tree;
    s_.first_call = 4;
}

// Puts an internal node where the NYT leaf was, with NYT as its left child and the new leaf as its
// right. Returns false, changing nothing, if the symbol has a leaf already or the pool is used up.
bool EAhufBuf::add_symbol(int sym)
{
    // The start tree takes 3 nodes and each of the 256 byte values 2 more, 515 in all, so the pool
    // suffices as long as no symbol is added twice.
    if (s_.nodes_used + 2 > AHUF_NODES || s_.loc[sym] >= 0)
        return false;
    const int nytIx = s_.lhead;
    const int in = s_.nodes_used++;
    const int leaf = s_.nodes_used++;
    nodetype* n = s_.node_pool;
    const int parent = n[nytIx].parent;
    const int above = n[nytIx].next;

    n[leaf].weight = 1;
    n[leaf].symbol = static_cast<int16_t>(sym);
    n[leaf].left = n[leaf].right = -1;
    n[leaf].parent = static_cast<int16_t>(in);
    n[in].weight = 1;
    n[in].symbol = AHUF_INTERNAL;
    n[in].left = static_cast<int16_t>(nytIx);
    n[in].right = static_cast<int16_t>(leaf);
    n[in].parent = static_cast<int16_t>(parent);
    if (parent < 0)
        s_.tree = static_cast<int16_t>(in);
    else if (n[parent].left == nytIx)
        n[parent].left = static_cast<int16_t>(in);
    else
        n[parent].right = static_cast<int16_t>(in);
    n[nytIx].parent = static_cast<int16_t>(in);

    // List: NYT < leaf < internal < what was above NYT.
    n[nytIx].next = static_cast<int16_t>(leaf);
    n[leaf].prev = static_cast<int16_t>(nytIx);
    n[leaf].next = static_cast<int16_t>(in);
    n[in].prev = static_cast<int16_t>(leaf);
    n[in].next = static_cast<int16_t>(above);
    if (above >= 0)
        n[above].prev = static_cast<int16_t>(in);

    // Both new nodes weigh 1. If the node above does too, they join its block from below and its
    // leader stays; otherwise they form a new block led by the internal node, the higher of the
    // two.
    if (above >= 0 && n[above].weight == 1)
        n[leaf].head = n[in].head = n[above].head;
    else
        n[leaf].head = n[in].head = static_cast<int16_t>(new_slot(in));
    s_.loc[sym] = static_cast<int16_t>(leaf);
    // The new internal node already has its weight, but it replaced a leaf of weight 0, so the
    // ancestors are still 1 short.
    if (parent >= 0)
        increment(parent);
    return true;
}

// Exchanges two whole subtrees of equal weight, so no weight above them changes. List positions
// are left alone; the caller pairs this with swap_list.
void EAhufBuf::swap_tree(int a, int b)
{
    nodetype* n = s_.node_pool;
    const int pa = n[a].parent;
    const int pb = n[b].parent;
    if (pa == pb) {
        int16_t t = n[pa].left;
        n[pa].left = n[pa].right;
        n[pa].right = t;
        return;
    }
    // Neither is the root here: the root leads a block of its own weight.
    if (n[pa].left == a)
        n[pa].left = static_cast<int16_t>(b);
    else
        n[pa].right = static_cast<int16_t>(b);
    if (n[pb].left == b)
        n[pb].left = static_cast<int16_t>(a);
    else
        n[pb].right = static_cast<int16_t>(a);
    n[a].parent = static_cast<int16_t>(pb);
    n[b].parent = static_cast<int16_t>(pa);
}

// Exchanges two nodes of the same block in the list. As their weights are equal, the order by
// weight and the head fields stay right.
void EAhufBuf::swap_list(int a, int b)
{
    if (a == b)
        return;
    nodetype* n = s_.node_pool;
    // If b lies directly below a, the names are exchanged, which leaves a single case of
    // neighbours to handle.
    if (n[b].next == a) {
        int t = a;
        a = b;
        b = t;
    }
    const int ap = n[a].prev, an = n[a].next;
    const int bp = n[b].prev, bn = n[b].next;
    if (an == b) {
        // a directly below b: ap < a < b < bn becomes ap < b < a < bn.
        n[b].prev = static_cast<int16_t>(ap);
        n[b].next = static_cast<int16_t>(a);
        n[a].prev = static_cast<int16_t>(b);
        n[a].next = static_cast<int16_t>(bn);
        if (ap >= 0)
            n[ap].next = static_cast<int16_t>(b);
        if (bn >= 0)
            n[bn].prev = static_cast<int16_t>(a);
    } else {
        n[a].prev = static_cast<int16_t>(bp);
        n[a].next = static_cast<int16_t>(bn);
        n[b].prev = static_cast<int16_t>(ap);
        n[b].next = static_cast<int16_t>(an);
        if (ap >= 0)
            n[ap].next = static_cast<int16_t>(b);
        if (an >= 0)
            n[an].prev = static_cast<int16_t>(b);
        if (bp >= 0)
            n[bp].next = static_cast<int16_t>(a);
        if (bn >= 0)
            n[bn].prev = static_cast<int16_t>(a);
    }
    if (s_.lhead == a)
        s_.lhead = static_cast<int16_t>(b);
    else if (s_.lhead == b)
        s_.lhead = static_cast<int16_t>(a);
}

// Adds 1 to q and to its ancestors, one level per recursive call. Before its weight grows, q is
// moved to the top of its block, so that it never outweighs a node above it in the list.
void EAhufBuf::increment(int q)
{
    nodetype* n = s_.node_pool;
    int next = n[q].next;
    if (next >= 0 && n[next].weight == n[q].weight) {
        const int leader = s_.block_leader[n[q].head];
        // A parent can weigh as much as its child only if the other child is NYT, with weight 0. A
        // node cannot change places with its own parent in the tree, so then only the list order
        // is exchanged, and the end of this method puts it back.
        if (leader != n[q].parent)
            swap_tree(leader, q);
        swap_list(leader, q);
    }
    // q now tops its block and leaves it.
    const int prev = n[q].prev;
    // Either the node below takes over as leader or the block is now empty and its slot is freed.
    // This comes before new_slot so that there is always one to take.
    if (prev >= 0 && n[prev].weight == n[q].weight)
        s_.block_leader[n[q].head] = static_cast<int16_t>(prev);
    else
        s_.free_slots[s_.free_slot_count++] = n[q].head;
    ++n[q].weight;
    next = n[q].next;
    // q enters the heavier block at its bottom, so that block's leader stays.
    if (next >= 0 && n[next].weight == n[q].weight)
        n[q].head = n[next].head;
    else
        n[q].head = static_cast<int16_t>(new_slot(q));

    // Read only now: after swap_tree, q may hang under another parent, and that is the path whose
    // weights must grow.
    const int parent = n[q].parent;
    if (parent < 0)
        return;
    increment(parent);
    // True after the list-only exchange above: the parent has caught up in weight but lies just
    // below q. Swapping them puts the parent above its child again, as check_model demands, and
    // the lead of the block passes to it if q held it.
    if (n[q].prev == parent) {
        swap_list(q, parent);
        if (s_.block_leader[n[q].head] == q)
            s_.block_leader[n[q].head] = static_cast<int16_t>(parent);
    }
}

void EAhufBuf::init_decompress()
{
    init_model();
}

void EAhufBuf::init_compress()
{
    init_model();
}

// inLen and outLen bring in the space available and take back the amounts used and produced.
// ECOMP_MORE means that the input ran out or the output is full; the bits left in outcch, the
// place in the tree and a half-read escape wait for the next call.
int EAhufBuf::decompress(const unsigned char* in, unsigned char* out, unsigned long& inLen, unsigned long& outLen)
{
    const unsigned long inAvail = inLen;
    const unsigned long outAvail = outLen;
    unsigned long used = 0;
    unsigned long produced = 0;
    int result = ECOMP_MORE;
    inLen = 0;
    outLen = 0;
    if (s_.done)
        return ECOMP_END;
    // Counted in s_ because the four zero bytes may arrive over several calls.
    while (s_.first_call > 0) {
        if (used == inAvail) {
            inLen = used;
            return ECOMP_MORE;
        }
        if (in[used++] != 0) {
            inLen = used;
            return ECOMP_ERR_HEADER;
        }
        --s_.first_call;
    }
    const nodetype* n = s_.node_pool;
    for (;;) {
        // A symbol is only started when there is room for the byte it gives.
        if (s_.nyt == 0 && s_.rnode == s_.tree && produced == outAvail)
            break;
        if (s_.bloc == 0) {
            if (used == inAvail)
                break;
            s_.outcch = in[used++];
            s_.bloc = 8;
        }
        const int bit = (s_.outcch >> (s_.bloc - 1)) & 1;
        --s_.bloc;
        if (s_.nyt > 0) {
            s_.nyt_ch = (s_.nyt_ch << 1) | bit;
            // While bits are missing the loop goes straight on, and the tree is not consulted:
            // these 8 bits are the plain byte, highest bit first.
            if (--s_.nyt > 0)
                continue;
            const int byte = s_.nyt_ch;
            // An escape of a byte the tree already holds is no coder's
            // output; taking it would grow the node pool past its end.
            if (s_.loc[byte] >= 0 || !add_symbol(byte)) {
                result = ECOMP_ERR_CORRUPT;
                break;
            }
            out[produced++] = static_cast<unsigned char>(byte);
            // Adding a node or raising weights can change the tree, so the next code starts from
            // the root as it is now.
            s_.rnode = s_.tree;
            continue;
        }
        const int child = bit ? n[s_.rnode].right : n[s_.rnode].left;
        if (child < 0) {
            result = ECOMP_ERR_CORRUPT;
            break;
        }
        const int sym = n[child].symbol;
        if (sym == AHUF_INTERNAL) {
            s_.rnode = static_cast<int16_t>(child);
            continue;
        }
        s_.rnode = s_.tree;
        if (sym == AHUF_NYT) {
            s_.nyt = 8;
            s_.nyt_ch = 0;
        } else if (sym == AHUF_EOS) {
            s_.done = true;
            result = ECOMP_END;
            break;
        } else {
            out[produced++] = static_cast<unsigned char>(sym);
            increment(child);
            s_.rnode = s_.tree;
        }
    }
    inLen = used;
    outLen = produced;
    return result;
}

// Writes the code for sym into s_.code, replacing what was there, so emit must have finished the
// previous code. In the start tree NYT is the left child, so a first byte 0x41 becomes 0 followed
// by 01000001.
void EAhufBuf::queue_code(int sym)
{
    const nodetype* n = s_.node_pool;
    const bool known = s_.loc[sym] >= 0;
    int node = known ? s_.loc[sym] : s_.loc[AHUF_NYT];
    int len = 0;
    uint8_t rev[AHUF_MAX_CODE];
    // The walk goes from leaf to root and gives the bits backwards; they are turned round below
    // because the decoder reads from the root.
    while (n[node].parent >= 0) {
        const int parent = n[node].parent;
        rev[len++] = n[parent].right == node ? 1 : 0;
        node = parent;
    }
    s_.code_len = 0;
    while (len > 0)
        s_.code[s_.code_len++] = rev[--len];
    if (!known) {
        for (int b = 7; b >= 0; --b)
            s_.code[s_.code_len++] = static_cast<uint8_t>((sym >> b) & 1);
    }
    s_.code_pos = 0;
}

// Moves the pending code into whole output bytes. False means the output is full and the rest is
// kept. True means the code is out, though up to 7 of its bits may still sit in outcch.
bool EAhufBuf::emit(unsigned char* out, unsigned long& produced, unsigned long avail)
{
    for (;;) {
        if (s_.bloc == 8) {
            if (produced == avail)
                return false;
            out[produced++] = s_.outcch;
            s_.outcch = 0;
            s_.bloc = 0;
        }
        if (s_.code_pos == s_.code_len)
            return true;
        s_.outcch = static_cast<uint8_t>((s_.outcch << 1) | s_.code[s_.code_pos++]);
        ++s_.bloc;
    }
}

int EAhufBuf::compress(const unsigned char* in, unsigned char* out, unsigned long& inLen, unsigned long& outLen)
{
    const unsigned long inAvail = inLen;
    const unsigned long outAvail = outLen;
    unsigned long used = 0;
    unsigned long produced = 0;
    inLen = 0;
    outLen = 0;
    if (s_.done)
        return ECOMP_ERR_CORRUPT;
    while (s_.first_call > 0) {
        if (produced == outAvail) {
            outLen = produced;
            return ECOMP_MORE;
        }
        out[produced++] = 0;
        --s_.first_call;
    }
    // emit comes first in the condition: it clears the previous code before queue_code replaces
    // it, and it runs even without new input. A byte taken here may leave its bits for the next
    // call.
    while (emit(out, produced, outAvail) && used < inAvail && !s_.eos_queued) {
        const int byte = in[used++];
        // The code is built before the model learns the byte, because the decoder must read it
        // with the old tree.
        queue_code(byte);
        if (s_.loc[byte] >= 0)
            increment(s_.loc[byte]);
        else
            add_symbol(byte);
    }
    inLen = used;
    outLen = produced;
    return ECOMP_MORE;
}

void EAhufBuf::finalise()
{
    s_.eos_queued = true;
}

// Called again until it returns ECOMP_END. For the single byte 0x41 the bits are 0, 01000001 and
// the end code 1; filled up, they give 20 C0 in hex after the four zero bytes.
int EAhufBuf::finish_compress(unsigned char* out, unsigned long& outLen)
{
    const unsigned long outAvail = outLen;
    unsigned long produced = 0;
    outLen = 0;
    while (s_.first_call > 0) {
        if (produced == outAvail) {
            outLen = produced;
            return ECOMP_MORE;
        }
        out[produced++] = 0;
        --s_.first_call;
    }
    if (!emit(out, produced, outAvail)) {
        outLen = produced;
        return ECOMP_MORE;
    }
    // The flag keeps a repeated call from queueing the end code twice.
    if (!s_.eos_queued) {
        finalise();
        queue_code(AHUF_EOS);
        if (!emit(out, produced, outAvail)) {
            outLen = produced;
            return ECOMP_MORE;
        }
    }
    if (s_.bloc > 0) {
        // Fill the last byte with 0 bits.
        s_.outcch = static_cast<uint8_t>(s_.outcch << (8 - s_.bloc));
        // If the output is full now, bloc stays at 8; the first emit of the next call writes the
        // byte, and bloc is then 0, so nothing is filled twice.
        s_.bloc = 8;
        if (!emit(out, produced, outAvail)) {
            outLen = produced;
            return ECOMP_MORE;
        }
    }
    s_.done = true;
    outLen = produced;
    return ECOMP_END;
}

bool EAhufBuf::check_model() const
{
    const nodetype* n = s_.node_pool;
    const int count = s_.nodes_used;
    if (s_.lhead < 0 || n[s_.lhead].symbol != AHUF_NYT || n[s_.lhead].prev != -1 || n[s_.tree].parent != -1)
        return false;
    int seen = 0;
    int last = -1;
    int rank[AHUF_NODES];
    // Numbers the nodes by list position, since pool order says nothing about it. The limit on r
    // stops the loop even if broken links form a ring.
    for (int i = s_.lhead, r = 0; i >= 0 && r < count; i = n[i].next)
        rank[i] = r++;
    for (int i = s_.lhead; i >= 0; i = n[i].next) {
        if (++seen > count || n[i].prev != last)
            return false;
        if (last >= 0 && n[last].weight > n[i].weight)
            return false;
        // The block's slot names its highest node.
        const int next = n[i].next;
        const bool tops = next < 0 || n[next].weight != n[i].weight;
        if (tops && s_.block_leader[n[i].head] != i)
            return false;
        if (!tops && n[next].head != n[i].head)
            return false;
        if (n[i].symbol == AHUF_INTERNAL) {
            const int l = n[i].left, r = n[i].right;
            if (l < 0 || r < 0 || n[l].parent != i || n[r].parent != i || n[i].weight != n[l].weight + n[r].weight)
                return false;
            // Sibling property: children sit below their parent in the list.
            if (rank[l] >= rank[i] || rank[r] >= rank[i])
                return false;
        } else if (s_.loc[n[i].symbol] != i) {
            return false;
        }
        last = i;
    }
    // All nodes in use must be on the list, and the root, as the heaviest, must come last.
    return seen == count && last == s_.tree;
}
