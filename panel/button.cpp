/*
 * Holds what one key should show and tracks which part of it still has to be sent. The setters
 * ignore values that do not fit the key type, compare the rest with what is stored and raise a
 * flag on a difference; the Get accessors return the value and lower that flag. Legend and graphic
 * exclude each other: storing a new one drops the pending update of the other. While DataNotValid
 * is set, equal values count as changes too.
 */
#include "panel/button.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

void CButtonConfig::Init()
{
    Function = 0;
    Argument = 0;
    Subpanel = 0;
    HasCustomLegend = false;
    memset(CustomLegend, 0, sizeof CustomLegend);
    memset(KeyPressName, 0, sizeof KeyPressName);
    KeyPressDigit = 0;
    MenuType = MENUTYPE_STATIC;
}

CButton::CButton()
    : Type(BT_PRESSONLY),
      Down(false),
      HasNoText(true),
      Line3Blank(true),
      Line3Changed(false),
      TargetText{},
      DisplayText{},
      TextUpdateRequired(false),
      TallyColour(0),
      TallyColourUpdateRequired(false),
      ShowGrfx(false),
      GraphicsId(0),
      GraphicUpdateRequired(false),
      DataNotValid(false),
      Function(0)
{
}

void CButton::Init(tButtonType buttonType)
{
    // Set first: Clear goes through StoreText, which uses the type to decide whether the key has a
    // legend at all.
    Type = buttonType;
    TextUpdateRequired = false;
    TallyColourUpdateRequired = false;
    GraphicUpdateRequired = false;
    ShowGrfx = false;
    Down = false;
    HasNoText = false;
    TallyColour = 0;
    GraphicsId = 0;
    DataNotValid = true;  // the blank legend counts as a change
    Clear();
    DataNotValid = false;
    // Comes after Clear, because StoreText may just have raised Line3Changed on an LCD key.
    Line3Blank = true;
    Line3Changed = false;
    Function = 0;
}

void CButton::Clear()
{
    StoreText("               ");
    HasNoText = true;
}

void CButton::StoreText(const char* pStr)
{
    if (!HasText()) {
        HasNoText = true;
        return;
    }
    if (pStr == nullptr)
        pStr = "";
    // Compared with DisplayText, the text as given: TargetText is padded and, on an LCD key,
    // partly upper-cased, so it could differ from the same input. A shown graphic counts as a
    // change, so that even an unchanged legend replaces it.
    const bool changed = TextUpdateRequired || DataNotValid || ShowGrfx ||
                         strncmp(pStr, DisplayText, BUTTON_TEXT_LEN) != 0;
    if (!changed)
        return;
    size_t n = strnlen(pStr, BUTTON_TEXT_LEN);
    memcpy(DisplayText, pStr, n);
    DisplayText[n] = '\0';
    // "AB" becomes "AB" and 13 spaces, so a short legend covers all of a longer one.
    memcpy(TargetText, pStr, n);
    memset(TargetText + n, ' ', BUTTON_TEXT_LEN - n);
    TargetText[BUTTON_TEXT_LEN] = '\0';
    HasNoText = true;
    for (int i = 0; i < BUTTON_TEXT_LEN; ++i)
        if (TargetText[i] != ' ')
            HasNoText = false;
    if (Type == BT_LCD) {
        bool blank = true;
        for (int i = 10; i < BUTTON_TEXT_LEN; ++i) {
            TargetText[i] = static_cast<char>(toupper(static_cast<unsigned char>(TargetText[i])));
            if (TargetText[i] != ' ')
                blank = false;
        }
        if (blank != Line3Blank) {
            Line3Blank = blank;
            Line3Changed = true;
        }
    }
    TextUpdateRequired = true;
    ShowGrfx = false;
    GraphicUpdateRequired = false;
}

void CButton::SetText(const char* format, ...)
{
    if (!HasText()) {
        HasNoText = true;
        return;
    }
    char buf[64];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    StoreText(buf);
}

void CButton::SetColour(int colour)
{
    if (Type != BT_LCD)
        return;
    // Compared before conversion: going from 1 to 3 raises the flag although ColourConvert gives 1
    // for both.
    if (colour != TallyColour || DataNotValid) {
        TallyColour = colour;
        TallyColourUpdateRequired = true;
    }
}

void CButton::SetTally(tButtonTally tally)
{
    if (Type != BT_TALLY && Type != BT_WINDOWTALLY)
        return;
    if (static_cast<int>(tally) != TallyColour || DataNotValid) {
        TallyColour = tally;
        TallyColourUpdateRequired = true;
    }
}

void CButton::SetButtonGrfx(int grfx)
{
    if (Type != BT_LCD)
        return;
    if (ShowGrfx && GraphicsId == grfx && !DataNotValid)
        return;
    GraphicsId = grfx;
    ShowGrfx = true;
    GraphicUpdateRequired = true;
    TextUpdateRequired = false;
}

const char* CButton::GetButtonText()
{
    if (!HasText())
        return nullptr;
    TextUpdateRequired = false;
    // This is the key's own buffer, so a later StoreText with a new legend changes what the caller
    // holds.
    return TargetText;
}

int CButton::GetButtonGrfx()
{
    GraphicUpdateRequired = false;
    return GraphicsId;
}

int CButton::GetButtonTallyColour()
{
    TallyColourUpdateRequired = false;
    return Type == BT_LCD ? ColourConvert(TallyColour) : TallyColour;
}

int CButton::ColourConvert(int colour)
{
    switch (colour) {
    case 1:
    case 3:
        return 1;
    case 12:
    case 164:
        return 2;
    case 15:
    case 133:
    case 141:
        return 3;
    case 51:
        return 4;
    case 63:
        return 5;
    case 204:
        return 6;
    case 207:
        return 7;
    case 255:
        return 8;
    default:
        return 0;
    }
}

void CButton::ForceUpdate()
{
    if (HasText()) {
        // Raises only the flag of what the key shows now, so a replaced legend is not sent over a
        // graphic.
        if (ShowGrfx)
            GraphicUpdateRequired = true;
        else
            TextUpdateRequired = true;
    }
    if (Type != BT_PRESSONLY)
        TallyColourUpdateRequired = true;
}

bool CButton::IsButtonBlank() const
{
    if (Type == BT_LCD && ShowGrfx)
        return false;
    // A type without a legend is not reported as blank, although its HasNoText is set.
    return HasText() ? HasNoText : false;
}

bool CButton::ButtonHasNoTally() const
{
    if (Type == BT_LCD || Type == BT_TALLY || Type == BT_WINDOWTALLY)
        return TallyColour == 0;
    return false;
}
