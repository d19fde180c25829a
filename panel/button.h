// The key model that the panel logic draws into and the panel protocol reads
// from: one key's legend, colour, graphic and change flags (CButton), a
// board of 80 keys with the buzzer request (CButtonBoard), and a key's
// function as the panel logic holds it (CButtonConfig).
//
// Owned by: each panel-logic object (its board).
// Threads:  the hosted-panel protocol's thread, under that protocol's lock.
// Change flags: every store that changes a legend, colour or graphic raises
//           its flag; reading it through the Get accessor clears it, so each
//           change is sent exactly once.
#pragma once

#include <stdint.h>

const int BUTTON_TEXT_LEN = 15;   // two rows of five and a third row of five
const int BUTTON_TEXT_SIZE = 16;  // with terminator
const int BUTTON_BOARD_KEYS = 80;
const int BUTTON_LEGEND_LEN = 10;

enum tButtonType {
    BT_LCD = 0,
    BT_TALLY = 1,
    BT_WINDOW = 2,
    BT_WINDOWTALLY = 3,
    BT_PRESSONLY = 4,
    BT_OTHER = 5,
};

enum tButtonTally {
    BT_TALLY_OFF = 0,
    BT_TALLY_ON = 1,
    BT_TALLY_FLASHING = 2,
};

enum tMenuType {
    MENUTYPE_STATIC = 0,
    MENUTYPE_PRIMARY = 1,
    MENUTYPE_SECONDARY = 2,
};

// No constructor of its own: the pools' 48 x 50 x 80 definitions stay
// untouched zero pages until a panel is lent and LoadPanelSettings fills them.
class CButtonConfig {
public:
    void Init();

    int Function;
    uint16_t Argument;
    int Subpanel;
    bool HasCustomLegend;
    char CustomLegend[BUTTON_LEGEND_LEN + 1];
    char KeyPressName[BUTTON_LEGEND_LEN + 1];
    char KeyPressDigit;
    tMenuType MenuType;
};

class CButton {
public:
    CButton();

    void Init(tButtonType buttonType);
    void Clear();
    void StoreText(const char* pStr);
    void SetText(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void SetColour(int colour);
    void SetTally(tButtonTally tally);
    void SetButtonGrfx(int grfx);

    const char* GetButtonText();
    int GetButtonGrfx();
    int GetButtonTallyColour();
    static int ColourConvert(int colour);

    void ForceUpdate();
    bool IsButtonBlank() const;
    bool ButtonHasNoTally() const;

    bool RequiresTextUpdate() const { return TextUpdateRequired; }
    bool RequiresTallyColourUpdate() const { return TallyColourUpdateRequired; }
    bool RequiresGrfxUpdate() const { return GraphicUpdateRequired; }
    bool IsGrfxButton() const { return ShowGrfx; }
    bool RequiresThirdRowUpdate() const { return Line3Changed; }
    bool IsThirdRowBlank() const { return Line3Blank; }
    void SetButtonDown(bool state) { Down = state; }
    bool IsButtonDown() const { return Down; }
    void SetButtonFunction(int ButtonFunction) { Function = ButtonFunction; }
    int GetButtonFunction() const { return Function; }
    tButtonType GetButtonType() const { return Type; }
    // The text as last stored (not padded); for tests and tools.
    const char* PeekText() const { return TargetText; }
    int PeekColour() const { return TallyColour; }

private:
    bool HasText() const { return Type == BT_LCD || Type == BT_WINDOW || Type == BT_WINDOWTALLY; }

    tButtonType Type;
    bool Down;
    bool HasNoText;
    bool Line3Blank;
    bool Line3Changed;
    char TargetText[BUTTON_TEXT_SIZE];
    char DisplayText[BUTTON_TEXT_SIZE];
    bool TextUpdateRequired;
    int TallyColour;
    bool TallyColourUpdateRequired;
    bool ShowGrfx;
    int GraphicsId;
    bool GraphicUpdateRequired;
    bool DataNotValid;
    int Function;
};

class CButtonBoard {
public:
    CButtonBoard() : BuzzerRequired(false) {}
    virtual ~CButtonBoard() {}
    virtual void OnButtonEvent(int, bool) {}

    bool RequiresTextUpdate(int btn) const { return Valid(btn) && Button[btn].RequiresTextUpdate(); }
    bool RequiresThirdRowUpdate(int btn) const { return Valid(btn) && Button[btn].RequiresThirdRowUpdate(); }
    bool RequiresGrfxUpdate(int btn) const
    {
        return Valid(btn) && Button[btn].IsGrfxButton() && Button[btn].RequiresGrfxUpdate();
    }
    bool RequiresTallyColourUpdate(int btn) const { return Valid(btn) && Button[btn].RequiresTallyColourUpdate(); }
    const char* GetButtonText(int btn) { return Valid(btn) ? Button[btn].GetButtonText() : nullptr; }
    int GetButtonGrfx(int btn) { return Valid(btn) && Button[btn].IsGrfxButton() ? Button[btn].GetButtonGrfx() : 0; }
    int GetButtonTallyColour(int btn) { return Valid(btn) ? Button[btn].GetButtonTallyColour() : 0; }
    bool IsButtonBlank(int btn) const { return !Valid(btn) || Button[btn].IsButtonBlank(); }
    bool ButtonHasNoTally(int btn) const { return !Valid(btn) || Button[btn].ButtonHasNoTally(); }
    void ForceUpdate(int btn)
    {
        if (Valid(btn))
            Button[btn].ForceUpdate();
    }
    bool IsThirdRowBlank(int btn) const { return !Valid(btn) || Button[btn].IsThirdRowBlank(); }
    int GetButtonFunction(int btn) const { return Valid(btn) ? Button[btn].GetButtonFunction() : 0; }
    void SetBuzzer() { BuzzerRequired = true; }
    bool RequiresBuzzer()
    {
        const bool b = BuzzerRequired;
        BuzzerRequired = false;
        return b;
    }

    CButton Button[BUTTON_BOARD_KEYS];

protected:
    static bool Valid(int btn) { return btn >= 0 && btn < BUTTON_BOARD_KEYS; }
    bool BuzzerRequired;
};
