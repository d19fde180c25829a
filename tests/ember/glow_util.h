// Flattens a provider's Glow message into one line per element, with the
// element's absolute path, for tests to compare:
//   "node 1.2 identifier=router description=Router"
//   "parameter 1.3.4 value=true"
//   "matrix 1.2.1 identifier=level1 ..."
//   "connection 1.2.1 target=0 sources=[1] operation=0 disposition=1"
//   "function 1.4.2 identifier=salvo2 ..."
//   "invocationResult id=5 success=true result=[true]"
// Written against the schema, on the BER reader only. CRequest builds a
// consumer's message.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ember/ber.h"
#include "ember/glow.h"

namespace ember_test {

using ember::SBerTlv;

// Joins the arcs with dots, {1, 2, 1} giving "1.2.1". The root's empty path gives an empty string.
inline std::string PathText(const std::vector<uint32_t>& path)
{
    std::string s;
    for (size_t i = 0; i < path.size(); ++i)
        s += (i ? "." : "") + std::to_string(path[i]);
    return s;
}

// Glow wraps its fields and collection entries in an explicit context tag. This takes off that one
// layer and returns false if it does not hold an element as expected.
inline bool Inner(const SBerTlv& outer, SBerTlv* pInner)
{
    return ember::BerExplicit(outer, 1, pInner);
}

// Takes the field with its context tag still on and prints the value by its universal type: text
// in quotes, a relative OID in brackets with dots, so that sources 0 and 2 become [0.2]. Whatever
// cannot be read becomes "?", which shows up in a comparison instead of stopping the dump.
inline std::string ValueText(const SBerTlv& field)
{
    SBerTlv v;
    if (!Inner(field, &v))
        return "?";
    int64_t i;
    bool b;
    if (v.Is(ember::kBerUniversal, ember::kBerInteger) && ember::BerInteger(v, &i))
        return std::to_string(i);
    if (v.Is(ember::kBerUniversal, ember::kBerBoolean) && ember::BerBoolean(v, &b))
        return b ? "true" : "false";
    if (v.Is(ember::kBerUniversal, ember::kBerUtf8String))
        return "\"" + std::string(reinterpret_cast<const char*>(v.Value), v.Length) + "\"";
    if (v.Is(ember::kBerUniversal, ember::kBerRelativeOid)) {
        uint32_t arcs[64];
        unsigned n = 0;
        if (!ember::BerRelativeOid(v, arcs, 64, &n))
            return "?";
        return "[" + PathText(std::vector<uint32_t>(arcs, arcs + n)) + "]";
    }
    if (v.Is(ember::kBerUniversal, ember::kBerNull))
        return "null";
    return "?";
}

// Walks a message from the root down and appends a line per element. Lines is not cleared between
// messages, so one object can gather a whole session, and lines written before a failure stay.
class CGlowDump {
public:
    std::vector<std::string> Lines;

    bool Read(const uint8_t* p, size_t n)
    {
        ember::CBerReader top(p, n);
        SBerTlv root, inner;
        // Just the first element of the buffer is looked at, and it has to be a Glow root. Its
        // content then decides between an invocation result, which is a single line, and a
        // collection of elements.
        if (!top.Next(&root) || !root.Is(ember::kBerApplication, ember::kGlowRoot) || !Inner(root, &inner))
            return false;
        if (inner.Is(ember::kBerApplication, ember::kGlowInvocationResult))
            return InvocationResult(inner);
        if (!inner.Is(ember::kBerApplication, ember::kGlowRootElementCollection))
            return false;
        return Collection(inner, {});
    }

private:
    bool Collection(const SBerTlv& coll, const std::vector<uint32_t>& parent)
    {
        ember::CBerReader r(coll, 1);
        SBerTlv entry, el;
        while (r.Next(&entry))
            if (!Inner(entry, &el) || !Element(el, parent))
                return false;
        // Next returns false both at the end and on a broken element, so the reader has to be
        // asked which of the two ended the loop.
        return !r.Failed();
    }

    // The path comes by value: an element adds its own number to its copy, and its siblings still
    // start from the parent's path. An unknown element gets a line and does not fail the message.
    bool Element(const SBerTlv& el, std::vector<uint32_t> path)
    {
        const char* kind = nullptr;
        bool qualified = false;
        switch (el.Number) {
        case ember::kGlowQualifiedNode: qualified = true; // fall through
        case ember::kGlowNode: kind = "node"; break;
        case ember::kGlowQualifiedParameter: qualified = true; // fall through
        case ember::kGlowParameter: kind = "parameter"; break;
        case ember::kGlowQualifiedMatrix: qualified = true; // fall through
        case ember::kGlowMatrix: kind = "matrix"; break;
        case ember::kGlowQualifiedFunction: qualified = true; // fall through
        case ember::kGlowFunction: kind = "function"; break;
        default: Lines.push_back("unknown " + std::to_string(el.Number)); return true;
        }
        ember::CBerReader r(el, 1);
        SBerTlv f;
        std::string line;
        // Children and connections wait here until the element's own line is out. They are printed
        // with its path, which is known only after field [0] has been read.
        std::vector<SBerTlv> later;
        while (r.Next(&f)) {
            if (f.Is(ember::kBerContext, 0)) {
                const std::string v = ValueText(f);
                if (qualified) {
                    // A qualified element carries its full path, so what came from the parent is
                    // dropped rather than extended.
                    path.clear();
                    // Cuts the brackets off ValueText's form, "[1.2.1]" becoming "1.2.1". The loop
                    // then takes the digits up to each dot, with the end of the string standing in
                    // for the last dot.
                    std::string s = v.substr(1, v.size() - 2);
                    size_t at = 0;
                    while (at < s.size()) {
                        size_t dot = s.find('.', at);
                        if (dot == std::string::npos)
                            dot = s.size();
                        path.push_back(static_cast<uint32_t>(std::stoul(s.substr(at, dot - at))));
                        at = dot + 1;
                    }
                } else {
                    path.push_back(static_cast<uint32_t>(std::stoul(v)));
                }
            } else if (f.Is(ember::kBerContext, 1)) {
                SBerTlv set;
                if (!Inner(f, &set))
                    return false;
                line += Contents(el.Number, set);
            } else {
                later.push_back(f);
            }
        }
        Lines.push_back(std::string(kind) + " " + PathText(path) + line);
        for (const SBerTlv& g : later) {
            SBerTlv inner;
            if (!Inner(g, &inner))
                return false;
            // Field 2 holds the children, which go back through Collection with this element as
            // parent. Field 5 holds a matrix's connections. Other fields get no line.
            if (g.Is(ember::kBerContext, 2)) {
                if (!Collection(inner, path))
                    return false;
            } else if (g.Is(ember::kBerContext, 5)) {
                ember::CBerReader cr(inner, 1);
                SBerTlv entry, conn;
                while (cr.Next(&entry)) {
                    if (!Inner(entry, &conn))
                        return false;
                    Lines.push_back("connection " + PathText(path) + Fields(conn, {"target", "sources", "operation", "disposition"}));
                }
            }
        }
        return !r.Failed();
    }

    // A field's context tag number is its index in names, so for a connection tag 0 prints as
    // target and tag 3 as disposition. Fields come out in the order sent, and tags past the list
    // are left out.
    std::string Fields(const SBerTlv& seq, const std::vector<std::string>& names)
    {
        std::string s;
        ember::CBerReader r(seq, 1);
        SBerTlv f;
        while (r.Next(&f)) {
            if (f.Class != ember::kBerContext || f.Number >= names.size())
                continue;
            SBerTlv inner;
            // A field holding a sequence cannot be printed as one value, so it goes to Sequence;
            // the continue keeps it from being printed a second time as "?".
            if (Inner(f, &inner) && inner.Is(ember::kBerUniversal, ember::kBerSequence)) {
                s += " " + names[f.Number] + "=" + Sequence(inner);
                continue;
            }
            s += " " + names[f.Number] + "=" + ValueText(f);
        }
        return s;
    }

    // A sequence of [0] items: labels, tuples, tuple descriptions.
    std::string Sequence(const SBerTlv& seq)
    {
        // Each item ends in a semicolon, so a result of a single true prints as {true;} and an
        // empty sequence as {}.
        std::string s = "{";
        ember::CBerReader r(seq, 1);
        SBerTlv entry, item;
        while (r.Next(&entry)) {
            if (!Inner(entry, &item))
                return "?";
            if (item.Is(ember::kBerApplication, ember::kGlowLabel))
                s += "label" + Fields(item, {"basePath", "description"}) + ";";
            else if (item.Is(ember::kBerApplication, ember::kGlowTupleItemDescription))
                s += "item" + Fields(item, {"type", "name"}) + ";";
            else
                s += ValueText(entry) + ";";
        }
        return s + "}";
    }

    std::string Contents(uint32_t app, const SBerTlv& set)
    {
        // The position in each list is the field's tag number in the schema, for example 10 for a
        // matrix's labels. A name left out or moved would shift the names of those after it.
        static const std::vector<std::string> kNode = {"identifier", "description", "isRoot", "isOnline", "schemaIdentifiers"};
        static const std::vector<std::string> kParameter = {
            "identifier", "description", "value", "minimum", "maximum", "access", "format", "enumeration", "factor",
            "isOnline", "formula", "step", "default", "type", "streamIdentifier", "enumMap", "streamDescriptor"};
        static const std::vector<std::string> kMatrix = {
            "identifier", "description", "type", "addressingMode", "targetCount", "sourceCount", "maximumTotalConnects",
            "maximumConnectsPerTarget", "parametersLocation", "gainParameterNumber", "labels"};
        static const std::vector<std::string> kFunction = {"identifier", "description", "arguments", "result"};
        switch (app) {
        case ember::kGlowNode: case ember::kGlowQualifiedNode: return Fields(set, kNode);
        case ember::kGlowParameter: case ember::kGlowQualifiedParameter: return Fields(set, kParameter);
        case ember::kGlowMatrix: case ember::kGlowQualifiedMatrix: return Fields(set, kMatrix);
        default: return Fields(set, kFunction);
        }
    }

    bool InvocationResult(const SBerTlv& res)
    {
        // Fields the provider left out are missing from the line, so a test can tell an absent
        // result from an empty one.
        Lines.push_back("invocationResult" + Fields(res, {"id", "success", "result"}));
        return true;
    }
};

// A consumer's message, built with the BER writer (tested on its own).
class CRequest {
public:
    // The root is opened at once, so callers write elements straight away. The writer works in
    // m_buf, which is declared before it.
    CRequest() : m_w(m_buf, sizeof m_buf) { m_w.BeginRoot(); }
    ember::CGlowWriter& W() { return m_w; }
    ember::CBerWriter& B() { return m_w.Ber(); }
    void Command(int64_t number)
    {
        // Closing back to the height found on entry lets this work at the root as well as inside
        // an element's children.
        const unsigned h = m_w.Height();
        m_w.Open(ember::kBerContext, 0);
        m_w.Open(ember::kBerApplication, ember::kGlowCommand);
        B().CtxInteger(0, number);
        m_w.CloseTo(h);
    }
    // An invoke of the function at path, with an invocation id or without.
    void Invoke(const uint32_t* path, unsigned count, bool withId, int64_t id)
    {
        const unsigned h = m_w.Height();
        m_w.OpenElement(ember::kGlowFunction, path, count, true);
        m_w.OpenChildren();
        m_w.Open(ember::kBerContext, 0);
        m_w.Open(ember::kBerApplication, ember::kGlowCommand);
        B().CtxInteger(0, ember::kGlowInvoke);
        m_w.Open(ember::kBerContext, 2);
        m_w.Open(ember::kBerApplication, ember::kGlowInvocation);
        if (withId)
            B().CtxInteger(0, id);
        // Opened and closed again without an entry: the argument list is present but empty.
        m_w.OpenSequenceField(1);
        m_w.CloseTo(h);
    }
    void InChildren(const std::function<void()>& f)
    {
        // Only the children are closed afterwards. The element around them stays open until the
        // caller closes it or calls Done.
        const unsigned h = m_w.Height();
        m_w.OpenChildren();
        f();
        m_w.CloseTo(h);
    }
    std::vector<uint8_t> Done()
    {
        // Height 0 closes the root too, so nothing can be added after this. The bytes are copied
        // out and stay valid when the CRequest is gone.
        m_w.CloseTo(0);
        EXPECT_TRUE(m_w.Ok());
        return std::vector<uint8_t>(m_w.Data(), m_w.Data() + m_w.Length());
    }

private:
    uint8_t m_buf[4096];
    ember::CGlowWriter m_w;
};

// A connect (or another operation) on matrix 1.2.<matrix>.
inline std::vector<uint8_t> ConnectRequest(uint32_t matrix, int64_t target, const std::vector<uint32_t>& sources,
                                           int64_t operation, bool qualified)
{
    // Matrix 1 gives the path 1.2.1. The connection is left open on purpose of brevity: Done
    // closes each level that is still open.
    CRequest m;
    const uint32_t path[] = {1, 2, matrix};
    m.W().OpenElement(ember::kGlowMatrix, path, 3, qualified);
    m.W().OpenSequenceField(5);
    m.W().Open(ember::kBerContext, 0);
    m.W().Open(ember::kBerApplication, ember::kGlowConnection);
    m.B().CtxInteger(0, target);
    m.B().CtxRelativeOid(1, sources.data(), static_cast<unsigned>(sources.size()));
    m.B().CtxInteger(2, operation);
    return m.Done();
}

// A GetDirectory on the element of type app at path (the root when empty).
inline std::vector<uint8_t> GetDirectoryRequest(const std::vector<uint32_t>& path, ember::EGlowApp app, bool qualified)
{
    CRequest m;
    // The root has no element to wrap the command in, so it goes directly into the root
    // collection, and app and qualified play no part.
    if (path.empty()) {
        m.Command(ember::kGlowGetDirectory);
        return m.Done();
    }
    m.W().OpenElement(app, path.data(), static_cast<unsigned>(path.size()), qualified);
    m.InChildren([&] { m.Command(ember::kGlowGetDirectory); });
    return m.Done();
}

}  // namespace ember_test
