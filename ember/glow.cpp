/*
 * Reads a consumer's Glow message into a flat list of requests, and builds outgoing messages
 * container by container. Reading starts in GlowReadRequests and goes through Collection, which
 * passes each entry to Element; Element hands its fields on and calls Collection again for
 * children. They all append to one SGlowRequests, and its Count is set back when an element turns
 * out malformed. Writing keeps a stack of marks over the BER writer: each Open needs a Close,
 * innermost first, before the message is complete. String values point into the message read, so
 * its buffer must outlive the list.
 */
#include "ember/glow.h"

namespace ember {

namespace {

// Walks one message, collecting requests; one instance per message.
class CRequestReader {
public:
    explicit CRequestReader(SGlowRequests* pOut) : m_out(pOut) {}

    void Collection(const SBerTlv& coll, const SGlowPath& parent, EGlowElement parentKind, bool qualified, unsigned depth);

private:
    bool Element(const SBerTlv& el, const SGlowPath& parent, EGlowElement parentKind, bool qualified, unsigned depth);
    bool Command(const SBerTlv& el, const SGlowPath& path, EGlowElement kind, bool qualified, unsigned depth);
    bool Contents(const SBerTlv& contents, const SGlowPath& path, bool qualified, unsigned depth);
    bool Connections(const SBerTlv& field, const SGlowPath& path, bool qualified, unsigned depth);
    bool Connection(const SBerTlv& conn, const SGlowPath& path, bool qualified, unsigned depth);
    SGlowRequest* Add(SGlowRequest::EKind kind, EGlowElement element, const SGlowPath& path, bool qualified);

    SGlowRequests* m_out;
};

// Returns null when the list is full, after counting the loss. Callers treat that as success, so a
// full list doesn't make an element malformed.
SGlowRequest* CRequestReader::Add(SGlowRequest::EKind kind, EGlowElement element, const SGlowPath& path, bool qualified)
{
    if (m_out->Count == kGlowMaxRequests) {
        ++m_out->Dropped;
        return nullptr;
    }
    // The slot may still hold an earlier request, because counts are set back without clearing
    // items; it is reset before use.
    SGlowRequest* r = &m_out->Item[m_out->Count++];
    *r = SGlowRequest();
    r->Kind = kind;
    r->Element = element;
    r->Path = path;
    r->Qualified = qualified;
    return r;
}

// Decodes integers and booleans and refers to strings in place. For reals and octet strings only
// the type is recorded, so their content is not available to the receiver of the request.
bool ReadValue(const SBerTlv& field, unsigned depth, SGlowValue* pValue)
{
    SBerTlv v;
    if (!BerExplicit(field, depth, &v) || v.Class != kBerUniversal)
        return false;
    switch (v.Number) {
    case kBerInteger:
        pValue->Type = SGlowValue::kInteger;
        return BerInteger(v, &pValue->Integer);
    case kBerBoolean:
        pValue->Type = SGlowValue::kBoolean;
        return BerBoolean(v, &pValue->Boolean);
    case kBerUtf8String:
        pValue->Type = SGlowValue::kString;
        pValue->Text = reinterpret_cast<const char*>(v.Value);
        pValue->TextLen = v.Length;
        return !v.Constructed;
    case kBerReal:
        pValue->Type = SGlowValue::kReal;
        return !v.Constructed;
    case kBerOctetString:
        pValue->Type = SGlowValue::kOctets;
        return !v.Constructed;
    case kBerNull:
        pValue->Type = SGlowValue::kNull;
        return !v.Constructed && v.Length == 0;
    default:
        return false;
    }
}

bool ExplicitInteger(const SBerTlv& field, unsigned depth, int64_t* pValue)
{
    SBerTlv v;
    return BerExplicit(field, depth, &v) && v.Is(kBerUniversal, kBerInteger) && BerInteger(v, pValue);
}

// Also fails when the path has more than maxArcs arcs.
bool ExplicitOid(const SBerTlv& field, unsigned depth, uint32_t* arcs, unsigned maxArcs, unsigned* pCount)
{
    SBerTlv v;
    return BerExplicit(field, depth, &v) && v.Is(kBerUniversal, kBerRelativeOid) &&
           BerRelativeOid(v, arcs, maxArcs, pCount);
}

// Reads the entries of one collection under parent. A malformed entry is counted and dropped while
// its neighbours stay, and since nothing is returned, a bad child doesn't fail the element around
// it. The qualified flag is handed down to what the entries hold.
void CRequestReader::Collection(const SBerTlv& coll, const SGlowPath& parent, EGlowElement parentKind, bool qualified,
                                unsigned depth)
{
    CBerReader r(coll, depth + 1);
    SBerTlv entry;
    while (r.Next(&entry)) {
        SBerTlv el;
        // An element may add requests before its fault shows. With 5 requests listed, one that
        // adds 2 and then fails brings the count back to 5.
        const unsigned before = m_out->Count;
        if (!entry.Is(kBerContext, 0) || !BerExplicit(entry, depth + 2, &el)) {
            ++m_out->Malformed;
            continue;
        }
        if (!Element(el, parent, parentKind, qualified, depth + 2)) {
            m_out->Count = before;  // the element is dropped whole
            ++m_out->Malformed;
        }
    }
    // The reader can't find the next element after a broken one, so the rest of this collection is
    // lost; what was read before it is kept.
    if (r.Failed())
        ++m_out->Malformed;
}

// Returns false only for a malformed element, which makes Collection undo its requests. Skipped
// elements return true and have their own counter.
bool CRequestReader::Element(const SBerTlv& el, const SGlowPath& parent, EGlowElement parentKind, bool qualified,
                             unsigned depth)
{
    if (el.Class != kBerApplication || !el.Constructed) {
        ++m_out->Skipped;
        return true;
    }
    EGlowElement kind;
    bool isQualified = false;
    switch (el.Number) {
    // A command sits among the children of the element it is meant for, so it takes the parent's
    // path and kind. One inside node 1.2 is a request for 1.2, and one directly in the root
    // collection has an empty path.
    case kGlowCommand:
        return Command(el, parent, parentKind, qualified, depth);
    case kGlowQualifiedNode:
        isQualified = true;
        // fall through
    case kGlowNode:
        kind = EGlowElement::kNode;
        break;
    case kGlowQualifiedParameter:
        isQualified = true;
        // fall through
    case kGlowParameter:
        kind = EGlowElement::kParameter;
        break;
    case kGlowQualifiedMatrix:
        isQualified = true;
        // fall through
    case kGlowMatrix:
        kind = EGlowElement::kMatrix;
        break;
    case kGlowQualifiedFunction:
        isQualified = true;
        // fall through
    case kGlowFunction:
        kind = EGlowElement::kFunction;
        break;
    default:
        ++m_out->Skipped;  // templates, streams and whatever a later schema adds
        return true;
    }
    // The fields are gathered first, because the path must be known before contents or children
    // can be read, whatever order they arrive in. The first of a repeated field wins, and numbers
    // of 6 or more are ignored.
    SBerTlv field[6];
    bool has[6] = {};
    CBerReader r(el, depth + 1);
    SBerTlv f;
    while (r.Next(&f)) {
        if (f.Class == kBerContext && f.Number < 6 && f.Constructed && !has[f.Number]) {
            field[f.Number] = f;
            has[f.Number] = true;
        }
    }
    if (r.Failed() || !has[0])
        return false;
    SGlowPath path;
    // A qualified element carries its full path, so the parent's path plays no part. A plain one
    // appends its own number to it.
    if (isQualified) {
        if (!ExplicitOid(field[0], depth + 1, path.Arc, kGlowMaxPath, &path.Count)) {
            ++m_out->Skipped;  // too deep for our tree, or not a path at all
            return true;
        }
    } else {
        int64_t number;
        if (!ExplicitInteger(field[0], depth + 1, &number) || number < 0 || number > 0x7FFFFFFF)
            return false;
        // Checked before appending: at 12 arcs the array is full.
        if (parent.Count == kGlowMaxPath) {
            ++m_out->Skipped;
            return true;
        }
        path = parent;
        path.Arc[path.Count++] = static_cast<uint32_t>(number);
    }
    // Once an element is qualified, everything below it counts as qualified too, plain children
    // included.
    const bool q = isQualified || qualified;
    // Contents matter only on a parameter and connections only on a matrix; on other kinds they
    // are passed over without being decoded.
    if (has[1] && kind == EGlowElement::kParameter && !Contents(field[1], path, q, depth + 1))
        return false;
    if (has[5] && kind == EGlowElement::kMatrix && !Connections(field[5], path, q, depth + 1))
        return false;
    if (has[2]) {
        SBerTlv children;
        if (!BerExplicit(field[2], depth + 1, &children) || !children.Is(kBerApplication, kGlowElementCollection) ||
            !children.Constructed)
            return false;
        Collection(children, path, kind, q, depth + 2);
    }
    return true;
}

bool CRequestReader::Command(const SBerTlv& el, const SGlowPath& path, EGlowElement kind, bool qualified, unsigned depth)
{
    // Stays -1 when the command has no number field, which the check after the loop rejects.
    int64_t number = -1;
    bool hasId = false;
    int64_t id = 0;
    CBerReader r(el, depth + 1);
    SBerTlv f;
    while (r.Next(&f)) {
        if (f.Is(kBerContext, 0)) {
            if (!ExplicitInteger(f, depth + 1, &number))
                return false;
        } else if (f.Is(kBerContext, 2)) {
            SBerTlv inv;
            if (!BerExplicit(f, depth + 1, &inv) || !inv.Is(kBerApplication, kGlowInvocation) || !inv.Constructed)
                return false;
            // Only the invocation's id is taken from here; its other fields are passed over. The
            // separate flag tells an id of 0 from no id.
            CBerReader ir(inv, depth + 2);
            SBerTlv g;
            while (ir.Next(&g)) {
                if (g.Is(kBerContext, 0)) {
                    if (!ExplicitInteger(g, depth + 2, &id))
                        return false;
                    hasId = true;
                }
            }
            if (ir.Failed())
                return false;
        }
        // [1] dirFieldMask: every mask is answered as All
    }
    if (r.Failed() || number < 0)
        return false;
    SGlowRequest* req = Add(SGlowRequest::kCommand, kind, path, qualified);
    if (req != nullptr) {
        req->Command = number;
        req->HasInvocationId = hasId;
        req->InvocationId = id;
    }
    return true;
}

// Turns a new value for a parameter into a kValue request. Other fields of the set are ignored,
// but a value that can't be decoded fails the whole element.
bool CRequestReader::Contents(const SBerTlv& contents, const SGlowPath& path, bool qualified, unsigned depth)
{
    SBerTlv set;
    if (!BerExplicit(contents, depth, &set) || !set.Is(kBerUniversal, kBerSet) || !set.Constructed)
        return false;
    CBerReader r(set, depth + 1);
    SBerTlv f;
    while (r.Next(&f)) {
        if (!f.Is(kBerContext, 2))
            continue;
        SGlowValue value;
        if (!ReadValue(f, depth + 1, &value))
            return false;
        SGlowRequest* req = Add(SGlowRequest::kValue, EGlowElement::kParameter, path, qualified);
        if (req != nullptr)
            req->Value = value;
    }
    return !r.Failed();
}

// Fails only when the wrapping sequence is wrong. A bad connection inside it is dropped alone, and
// the others still become requests.
bool CRequestReader::Connections(const SBerTlv& field, const SGlowPath& path, bool qualified, unsigned depth)
{
    SBerTlv seq;
    if (!BerExplicit(field, depth, &seq) || !seq.Is(kBerUniversal, kBerSequence) || !seq.Constructed)
        return false;
    CBerReader r(seq, depth + 1);
    SBerTlv entry;
    while (r.Next(&entry)) {
        SBerTlv conn;
        const unsigned before = m_out->Count;
        if (!entry.Is(kBerContext, 0) || !BerExplicit(entry, depth + 2, &conn) ||
            !conn.Is(kBerApplication, kGlowConnection) || !conn.Constructed ||
            !Connection(conn, path, qualified, depth + 2)) {
            m_out->Count = before;
            ++m_out->Malformed;
        }
    }
    if (r.Failed())
        ++m_out->Malformed;
    return true;
}

bool CRequestReader::Connection(const SBerTlv& conn, const SGlowPath& path, bool qualified, unsigned depth)
{
    // Fields collect in a local request and reach the list only when the whole connection has been
    // read and has a target.
    SGlowRequest c;
    bool hasTarget = false;
    CBerReader r(conn, depth + 1);
    SBerTlv f;
    while (r.Next(&f)) {
        if (f.Class != kBerContext)
            continue;
        if (f.Number == 0) {
            if (!ExplicitInteger(f, depth + 1, &c.Target))
                return false;
            hasTarget = true;
        } else if (f.Number == 1) {
            SBerTlv v;
            if (!BerExplicit(f, depth + 1, &v) || !v.Is(kBerUniversal, kBerRelativeOid))
                return false;
            uint32_t arcs[64];
            unsigned count = 0;
            // An unreadable source list doesn't fail the connection: it is listed with its target
            // and SourcesValid false. Of 6 readable sources, SourceCount says 6 and Source keeps
            // the first 4.
            c.SourcesValid = BerRelativeOid(v, arcs, 64, &count);
            c.SourceCount = c.SourcesValid ? count : 0;
            for (unsigned i = 0; i < count && i < kGlowMaxSources; ++i)
                c.Source[i] = arcs[i];
            if (!c.SourcesValid)
                c.SourceCount = 65;  // more than any matrix has, or not numbers at all
        } else if (f.Number == 2) {
            // Without this field the operation stays at its default, kGlowAbsolute.
            if (!ExplicitInteger(f, depth + 1, &c.Operation))
                return false;
        }
    }
    if (r.Failed() || !hasTarget)
        return false;
    SGlowRequest* req = Add(SGlowRequest::kConnection, EGlowElement::kMatrix, path, qualified);
    // Copied field by field, because assigning c whole would wipe the kind, path and qualified
    // flag that Add has set.
    if (req != nullptr) {
        req->Target = c.Target;
        req->SourceCount = c.SourceCount;
        for (unsigned i = 0; i < kGlowMaxSources; ++i)
            req->Source[i] = c.Source[i];
        req->SourcesValid = c.SourcesValid;
        req->Operation = c.Operation;
    }
    return true;
}

}  // namespace

bool GlowReadRequests(const uint8_t* msg, size_t len, SGlowRequests* pOut)
{
    // Only the counters are reset. Items at or past Count are left over from earlier use and mean
    // nothing.
    pOut->Count = 0;
    pOut->Dropped = 0;
    pOut->Skipped = 0;
    pOut->Malformed = 0;
    CBerReader top(msg, len);
    SBerTlv root;
    // Just the first element of the buffer is looked at; bytes after the Root are ignored.
    if (!top.Next(&root) || !root.Is(kBerApplication, kGlowRoot) || !root.Constructed)
        return false;
    SBerTlv inner;
    if (!BerExplicit(root, 1, &inner))
        return false;
    if (!inner.Is(kBerApplication, kGlowRootElementCollection) || !inner.Constructed) {
        ++pOut->Skipped;  // streams or an invocation result: nothing a provider is asked
        return true;
    }
    CRequestReader reader(pOut);
    reader.Collection(inner, SGlowPath(), EGlowElement::kRoot, false, 2);
    return true;
}

// Makes the writer ready for a new message in the same buffer, and is the only way out of an
// overflow.
void CGlowWriter::Clear()
{
    m_ber.Clear();
    m_height = 0;
    m_overflow = false;
}

// Past 64 open containers nothing is written and no mark is kept, so later closes no longer match
// their opens; Ok() stays false until Clear.
void CGlowWriter::Open(uint8_t cls, uint32_t number)
{
    if (m_height == kMaxHeight) {
        m_overflow = true;
        return;
    }
    m_mark[m_height++] = m_ber.Begin(cls, number);
}

// Ends the innermost open container, which sets its length. A close with nothing open fails the
// message.
void CGlowWriter::Close()
{
    if (m_height == 0) {
        m_overflow = true;
        return;
    }
    m_ber.End(m_mark[--m_height]);
}

// Lets a caller note Height(), open any number of containers and return to that point. CloseTo(0)
// finishes the message, and a height at or above the current one does nothing.
void CGlowWriter::CloseTo(unsigned height)
{
    while (m_height > height)
        Close();
}

void CGlowWriter::BeginRoot()
{
    Open(kBerApplication, kGlowRoot);
    Open(kBerApplication, kGlowRootElementCollection);
}

void CGlowWriter::BeginInvocationResultRoot()
{
    Open(kBerApplication, kGlowRoot);
    Open(kBerApplication, kGlowInvocationResult);
}

// Leaves two containers open, the [0] wrapper and the element, with the number written as the
// element's first field. Contents and children can follow.
void CGlowWriter::OpenChild(EGlowApp app, uint32_t number)
{
    Open(kBerContext, 0);
    Open(kBerApplication, app);
    m_ber.CtxInteger(0, number);
}

// Opens two containers, so it takes two closes to get back to the element's fields; OpenChildren
// and OpenSequenceField do the same.
void CGlowWriter::OpenContents()
{
    Open(kBerContext, 1);
    Open(kBerUniversal, kBerSet);
}

void CGlowWriter::OpenChildren()
{
    Open(kBerContext, 2);
    Open(kBerApplication, kGlowElementCollection);
}

void CGlowWriter::OpenSequenceField(uint32_t ctx)
{
    Open(kBerContext, ctx);
    Open(kBerUniversal, kBerSequence);
}

void CGlowWriter::OpenElement(EGlowApp app, const uint32_t* path, unsigned count, bool qualified)
{
    // An empty path names no element: neither branch opens anything then. For a type other than
    // parameter, matrix or function, the qualified node tag is used.
    if (qualified && count > 0) {
        EGlowApp q = kGlowQualifiedNode;
        if (app == kGlowParameter)
            q = kGlowQualifiedParameter;
        else if (app == kGlowMatrix)
            q = kGlowQualifiedMatrix;
        else if (app == kGlowFunction)
            q = kGlowQualifiedFunction;
        Open(kBerContext, 0);
        Open(kBerApplication, q);
        m_ber.CtxRelativeOid(0, path, count);
        return;
    }
    // Each node above the element costs four levels. Parameter 1.2.3 opens node 1, its children,
    // node 2, its children and then parameter 3, 10 levels against 2 when qualified. A path of 12
    // arcs under BeginRoot reaches 48 of the 64 allowed. Writing i + 1 < count avoids the unsigned
    // wrap of count - 1 at zero.
    for (unsigned i = 0; i + 1 < count; ++i) {
        OpenChild(kGlowNode, path[i]);
        OpenChildren();
    }
    if (count > 0)
        OpenChild(app, path[count - 1]);
}

}  // namespace ember
