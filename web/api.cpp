/*
 * Turns request bodies into checked structs and the card's state into JSON text. Each Parse
 * function chains the helpers Object, Int and Text, which stop at the first failure and leave its
 * reason in *pWhy. In the other direction, StateJson, NamesJson and ChangeJson build their objects
 * from CardState and write them through Dump. Nothing is kept between calls.
 */
#include "web/api.h"

#include <nlohmann/json.hpp>

namespace webpanel {

using nlohmann::json;

namespace {

bool Object(const std::string& body, json* out, std::string* pWhy)
{
    *out = json::parse(body, nullptr, false);
    // With exceptions switched off, broken JSON comes back as a discarded value; arrays and bare
    // values parse well but are refused too.
    if (out->is_discarded() || !out->is_object()) {
        *pWhy = "the body must be a JSON object";
        return false;
    }
    return true;
}

bool Int(const json& o, const char* key, int lo, int hi, int* out, std::string* pWhy)
{
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) {
        *pWhy = std::string("\"") + key + "\" must be a whole number";
        return false;
    }
    // The range is tested on 64 bits before narrowing, so 4294967297 is refused instead of turning
    // into 1. Fractions such as 1.5, and even 1.0, already failed the integer test.
    const int64_t v = it->get<int64_t>();
    if (v < lo || v > hi) {
        *pWhy = std::string("\"") + key + "\" must be from " + std::to_string(lo) + " to " + std::to_string(hi);
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

bool Text(const json& o, const char* key, size_t maxLen, std::string* out, std::string* pWhy)
{
    auto it = o.find(key);
    // size() counts bytes, so a letter that takes two in UTF-8 counts as two.
    if (it == o.end() || !it->is_string() || it->get_ref<const std::string&>().size() > maxLen) {
        *pWhy = std::string("\"") + key + "\" must be a text of at most " + std::to_string(maxLen) + " characters";
        return false;
    }
    *out = it->get<std::string>();
    return true;
}

std::string Dump(const json& j)
{
    // By default dump throws on invalid UTF-8. The replace handler puts U+FFFD there instead, so
    // one bad byte in a name can't stop the whole answer.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

json Names(const std::string* names, int n)
{
    json a = json::array();
    for (int i = 0; i < n; ++i)
        a.push_back(names[i]);
    return a;
}

json Status(const CardState& s, const std::string& cardAddress)
{
    // An unreachable card is reported as such whatever ready says; the message is empty only when
    // both flags are set.
    return json{{"reachable", s.reachable}, {"ready", s.ready}, {"address", cardAddress},
                {"message", !s.reachable ? "card not reachable" : !s.ready ? "reading the card" : ""}};
}

}  // namespace

// Fields are written to *out as they pass, so after a false return it may be half filled and must
// not be used.
bool ParseTake(const std::string& body, TakeRequest* out, std::string* pWhy)
{
    json o;
    std::string levels;
    if (!Object(body, &o, pWhy) || !Int(o, "dest", 1, kDests, &out->dest, pWhy) ||
        !Int(o, "source", 1, kSources, &out->source, pWhy) ||
        !Text(o, "levels", static_cast<size_t>(kLevels), &levels, pWhy))
        return false;
    if (!cardlink::LevelsFromLetters(levels, &out->levels)) {
        *pWhy = "\"levels\" must be level letters (V, A to O), each once";
        return false;
    }
    return true;
}

bool ParseSalvo(const std::string& body, SalvoRequest* out, std::string* pWhy)
{
    json o;
    return Object(body, &o, pWhy) && Int(o, "salvo", 1, kSalvos, &out->salvo, pWhy);
}

bool ParseName(const std::string& body, NameRequest* out, std::string* pWhy)
{
    json o;
    std::string kind;
    if (!Object(body, &o, pWhy) || !Text(o, "kind", 8, &kind, pWhy))
        return false;
    // The upper bound follows from the kind, so kind has to be read before number: 17 passes for a
    // source but not for a level.
    int max;
    if (kind == "source") {
        out->kind = 'S';
        max = kSources;
    } else if (kind == "dest") {
        out->kind = 'D';
        max = kDests;
    } else if (kind == "level") {
        out->kind = 'L';
        max = kLevels;
    } else {
        *pWhy = "\"kind\" must be source, dest or level";
        return false;
    }
    // The 64 is only a first bound on the text; ValidName decides what counts as a name.
    if (!Int(o, "number", 1, max, &out->item, pWhy) || !Text(o, "name", 64, &out->name, pWhy))
        return false;
    if (!cardlink::ValidName(out->name)) {
        *pWhy = "a name is 1 to " + std::to_string(kNameMax) + " printable characters";
        return false;
    }
    return true;
}

bool ParseLogin(const std::string& body, LoginRequest* out, std::string* pWhy)
{
    json o;
    if (!Object(body, &o, pWhy) || !Text(o, "user", 32, &out->user, pWhy) ||
        !Text(o, "password", 256, &out->password, pWhy))
        return false;
    // A colon ends the name in a passwd line, so a user text with one could match into an entry's
    // next field. A zero byte, which JSON can carry as an escape, would end the password early
    // wherever it is handled as a C string.
    if (out->user.empty() || out->user.find_first_of(":\n\r") != std::string::npos ||
        out->password.find('\0') != std::string::npos) {
        *pWhy = "login incorrect";
        return false;
    }
    return true;
}

std::string StateJson(const CardState& s, const std::string& cardAddress)
{
    json routes = json::array(), locks = json::array(), salvos = json::array(), levels = json::array();
    for (int d = 0; d < kDests; ++d) {
        json row = json::array();
        // Unknown routes and locks go out as null, so the client can tell them from a real source
        // or an unlocked destination. Rows and columns follow the array order, first destination
        // and first level at index 0.
        for (int l = 0; l < kLevels; ++l)
            row.push_back(s.route[d][l] == kUnknown ? json(nullptr) : json(s.route[d][l]));
        routes.push_back(row);
        locks.push_back(s.lock[d] == kUnknown ? json(nullptr) : json(s.lock[d] == 1));
    }
    for (const cardlink::Salvo& v : s.salvos)
        salvos.push_back(json{{"number", v.number}, {"count", v.count}});
    for (int l = 0; l < kLevels; ++l)
        levels.push_back(std::string(1, kLevelLetters[l]));
    // NamesJson returns text, so it is parsed back to nest as an object and not as a quoted
    // string.
    json j{{"status", Status(s, cardAddress)},
           {"levels", levels},
           {"names", json::parse(NamesJson(s))},
           {"routes", routes},
           {"locks", locks},
           {"salvos", salvos}};
    return Dump(j);
}

std::string NamesJson(const CardState& s)
{
    return Dump(json{{"sources", Names(s.sourceName, kSources)},
                     {"dests", Names(s.destName, kDests)},
                     {"levels", Names(s.levelName, kLevels)}});
}

std::string ChangeJson(const CardChange& c, const CardState& s, const std::string& cardAddress)
{
    switch (c.kind) {
    case CardChange::kStatus:
        return Dump(json{{"type", "status"}, {"status", Status(s, cardAddress)}});
    case CardChange::kSnapshot:
        // StateJson's result is finished JSON and is joined in as text, which saves parsing the
        // whole table again.
        return "{\"type\":\"snapshot\",\"state\":" + StateJson(s, cardAddress) + "}";
    case CardChange::kRoute:
        return Dump(json{{"type", "route"}, {"dest", c.dest}, {"levels", cardlink::LettersFromLevels(c.levels)},
                         {"source", c.source}});
    case CardChange::kLock:
        return Dump(json{{"type", "lock"}, {"dest", c.dest}, {"locked", c.locked}});
    // For a name change, c.dest holds the number of the renamed source, destination or level.
    case CardChange::kName:
        return Dump(json{{"type", "name"},
                         {"kind", c.nameKind == 'S' ? "source" : c.nameKind == 'D' ? "dest" : "level"},
                         {"number", c.dest},
                         {"name", c.text}});
    }
    return "{}";
}

std::string ErrorJson(const std::string& why)
{
    return Dump(json{{"error", why}});
}

}  // namespace webpanel
