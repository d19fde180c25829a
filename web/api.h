// The JSON side of webpanel: requests read and checked before anything of
// them reaches the Zelnor line, and the card's state as JSON.
#pragma once

#include <stdint.h>

#include <string>

#include "cardlink/card_link.h"

namespace webpanel {

using cardlink::CardChange;
using cardlink::CardLink;
using cardlink::CardState;
using cardlink::kDests;
using cardlink::kIdle;
using cardlink::kLevelLetters;
using cardlink::kLevels;
using cardlink::kNameMax;
using cardlink::kSalvos;
using cardlink::kSources;
using cardlink::kUnknown;

struct TakeRequest {
    int dest = 0;     // 1 to 64
    int source = 0;   // 1 to 64
    uint16_t levels = 0;
};
struct SalvoRequest {
    int salvo = 0;  // 1 to 250
};
struct NameRequest {
    char kind = 0;  // 'S', 'D' or 'L'
    int item = 0;   // 1 to 64, levels 1 to 16
    std::string name;
};
struct LoginRequest {
    std::string user, password;
};

// Each returns false with a reason for the client in *pWhy.
bool ParseTake(const std::string& body, TakeRequest* out, std::string* pWhy);
bool ParseSalvo(const std::string& body, SalvoRequest* out, std::string* pWhy);
bool ParseName(const std::string& body, NameRequest* out, std::string* pWhy);
bool ParseLogin(const std::string& body, LoginRequest* out, std::string* pWhy);

// The whole state ("table"), the names alone, and one change as an event.
std::string StateJson(const CardState& s, const std::string& cardAddress);
std::string NamesJson(const CardState& s);
std::string ChangeJson(const CardChange& c, const CardState& s, const std::string& cardAddress);
std::string ErrorJson(const std::string& why);

}  // namespace webpanel
