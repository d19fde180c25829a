// Glow, the schema of Ember+ messages, over the BER codec: the requests a
// consumer sends, read into a bounded list, and a writer for the provider's
// answers. Tag numbers are the schema's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ember/ber.h"

namespace ember {

// Application tags of the schema's types.
enum EGlowApp : uint32_t {
    kGlowRoot = 0,
    kGlowParameter = 1,
    kGlowCommand = 2,
    kGlowNode = 3,
    kGlowElementCollection = 4,
    kGlowStreamEntry = 5,
    kGlowStreamCollection = 6,
    kGlowStringIntegerPair = 7,
    kGlowStringIntegerCollection = 8,
    kGlowQualifiedParameter = 9,
    kGlowQualifiedNode = 10,
    kGlowRootElementCollection = 11,
    kGlowStreamDescription = 12,
    kGlowMatrix = 13,
    kGlowTarget = 14,
    kGlowSource = 15,
    kGlowConnection = 16,
    kGlowQualifiedMatrix = 17,
    kGlowLabel = 18,
    kGlowFunction = 19,
    kGlowQualifiedFunction = 20,
    kGlowTupleItemDescription = 21,
    kGlowInvocation = 22,
    kGlowInvocationResult = 23,
    kGlowTemplate = 24,
    kGlowQualifiedTemplate = 25,
};

enum EGlowCommand : int64_t {
    kGlowSubscribe = 30,
    kGlowUnsubscribe = 31,
    kGlowGetDirectory = 32,
    kGlowInvoke = 33,
};

enum EGlowParameterType : int64_t {
    kGlowTypeInteger = 1,
    kGlowTypeReal = 2,
    kGlowTypeString = 3,
    kGlowTypeBoolean = 4,
    kGlowTypeTrigger = 5,
    kGlowTypeEnum = 6,
    kGlowTypeOctets = 7,
};

enum EGlowAccess : int64_t { kGlowAccessNone = 0, kGlowAccessRead = 1, kGlowAccessWrite = 2, kGlowAccessReadWrite = 3 };
enum EGlowOperation : int64_t { kGlowAbsolute = 0, kGlowConnect = 1, kGlowDisconnect = 2 };
enum EGlowDisposition : int64_t { kGlowTally = 0, kGlowModified = 1, kGlowPending = 2, kGlowLocked = 3 };

const unsigned kGlowMaxPath = 12;      // arcs of a path we follow; deeper elements are skipped
const unsigned kGlowMaxSources = 4;    // sources of one connection we keep (their count is kept whole)
const unsigned kGlowMaxRequests = 256; // requests of one message; the rest are dropped and counted

struct SGlowPath {
    uint32_t Arc[kGlowMaxPath];
    unsigned Count = 0;
};

struct SGlowValue {
    enum EType : uint8_t { kNone, kInteger, kReal, kString, kBoolean, kOctets, kNull } Type = kNone;
    int64_t Integer = 0;
    bool Boolean = false;
    const char* Text = nullptr;  // kString: into the message, not terminated
    size_t TextLen = 0;
};

// The kind of element a request names.
enum class EGlowElement : uint8_t { kRoot, kNode, kParameter, kMatrix, kFunction };

struct SGlowRequest {
    enum EKind : uint8_t { kCommand, kValue, kConnection } Kind = kCommand;
    EGlowElement Element = EGlowElement::kRoot;
    bool Qualified = false;  // named by a qualified element (answered the same way)
    SGlowPath Path;          // of the element the request is for
    // kCommand
    int64_t Command = 0;
    bool HasInvocationId = false;
    int64_t InvocationId = 0;
    // kValue
    SGlowValue Value;
    // kConnection
    int64_t Target = 0;
    unsigned SourceCount = 0;  // as sent; the first kGlowMaxSources are kept
    uint32_t Source[kGlowMaxSources] = {};
    bool SourcesValid = true;  // false: the sources were not a well-formed RELATIVE-OID
    int64_t Operation = kGlowAbsolute;
};

struct SGlowRequests {
    SGlowRequest Item[kGlowMaxRequests];
    unsigned Count = 0;
    unsigned Dropped = 0;    // requests past kGlowMaxRequests
    unsigned Skipped = 0;    // elements skipped: unknown tags, templates, too deep, not what we follow
    unsigned Malformed = 0;  // elements (and the rest of their container) dropped as malformed
};

// Reads one message (a Root) into *pOut. False when it is not a Root at all;
// a malformed element inside drops only what it and its container's later
// elements held.
bool GlowReadRequests(const uint8_t* msg, size_t len, SGlowRequests* pOut);

// Builds one message for a consumer. Containers are opened and closed in
// order on a bounded stack; a message that does not fit fails as a whole.
class CGlowWriter {
public:
    CGlowWriter(uint8_t* buf, size_t cap) : m_ber(buf, cap) {}

    void BeginRoot();         // Root and its RootElementCollection
    void BeginInvocationResultRoot();  // Root holding an InvocationResult
    void Open(uint8_t cls, uint32_t number);
    void Close();
    unsigned Height() const { return m_height; }
    void CloseTo(unsigned height);

    // The element at path, either qualified at the root or nested in the
    // nodes above it, left open at its fields; app is the plain type
    // (kGlowNode, kGlowParameter, kGlowMatrix, kGlowFunction).
    void OpenElement(EGlowApp app, const uint32_t* path, unsigned count, bool qualified);
    // An element in the open children collection: [0] { app { number
    void OpenChild(EGlowApp app, uint32_t number);
    void OpenContents();      // [1] SET
    void OpenChildren();      // [2] ElementCollection
    void OpenSequenceField(uint32_t ctx);  // [ctx] SEQUENCE (connections, labels, tuples)

    CBerWriter& Ber() { return m_ber; }
    bool Ok() const { return m_ber.Ok() && !m_overflow; }
    size_t Length() const { return m_ber.Length(); }
    const uint8_t* Data() const { return m_ber.Data(); }
    void Clear();

private:
    static const unsigned kMaxHeight = 64;
    CBerWriter m_ber;
    size_t m_mark[kMaxHeight];
    unsigned m_height = 0;
    bool m_overflow = false;
};

}  // namespace ember
