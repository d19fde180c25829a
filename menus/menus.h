// The menu engine: a static tree of menu entries, a line editor, the menu
// state machine and the telnet login dialogue. It never blocks: the main
// task calls it repeatedly and each call consumes what has arrived.
//
// Threads: the main task only; no locking.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "menus/menuio.h"

const int MENU_MAX_ITEMS = 17;
const int MENU_MAX_DEPTH = 10;
const int MENU_LINE_MAX = 24;  // characters of one typed line

// An action: (typed text, its length, console); the result is not used.
typedef int (*menu_fn_t)(const char* text, int len, int ctrl);

typedef struct menu_s {
    menu_fn_t fn;
    char prompt[150];
} menu_t;

typedef struct menu_entry_s {
    char text[80];
    bool is_leaf;
    // Submenu: fn runs whenever its heading is drawn, prompt follows the
    // list. Leaf: prompt asks for a value, fn receives it.
    menu_t action;
    menu_t save_and_exit;  // submenu only; fn set: "(S) Save and Exit" offered
    menu_t exit;           // submenu only
    struct menu_entry_s* items[MENU_MAX_ITEMS];  // ended by the first null
} menu_entry_t;

struct sMenu {
    menu_entry_t* call_stack[MENU_MAX_DEPTH];
    bool title_displayed;
    bool have_entered_number;
    int entered_number;
    bool leaf_prompt_displayed;
    int cur_depth;
    uint8_t ucBufCount;
    char achBuf[MENU_LINE_MAX + 1];
};

extern sMenu menu[MENU_CONSOLES];
extern char product[256];
extern char software_ver[256];

// Telnet login state (console 1).
extern uint8_t menuLoginState;  // 0: a login name is expected, 1: a password
extern bool menuAuthenticate;   // console 1 is logged in

void menu_init(int ctrl, menu_entry_t* root, const char* prodName, const char* softVer);
// One step of the state machine; returns 0.
int menu_loop(int ctrl);
// 0 waiting, 1 a line was handled, -1 three failed logins in a row or the
// login time-out: the caller closes the connection.
int menu_authenticate(int ctrl);
// Line editor: 1 when a line was delivered into buf (*len: buffer size on
// entry, text length on return), else 0.
int take_input(int ctrl, char* buf, size_t* len);
bool menu_check_for_enter(int ctrl);
void menu_flush_input(int ctrl);
bool is_printable(int c);
bool is_space(int c);

// A new visitor on the console: logged out, a login name expected, no
// remembered name, no failures, no pending prompt or half-typed line. The
// submenu the console was in stays. Its login time-out starts here (the
// first prompt has just gone out).
void menu_new_session(int ctrl);
// Failed logins counted so far (for tests and diagnostics).
int menu_login_failures();

// Telnet session bounds. A visitor who has not logged in one minute after
// the first prompt is shown out; so is a logged-in session without input
// for its idle time. After a failed login the visitor's address waits 1 s,
// 2 s, 4 s, ... (at most 30 s) before its next password check: no input is
// taken meanwhile, and the next "login: " comes when the wait is over.
const uint32_t MENU_MINUTE_MS = 60000;
// Development switch: the length of a console minute (the login time-out
// and the unit of the idle time), so that tests need not wait minutes.
void menu_set_minute_ms(uint32_t ms);
uint32_t menu_minute_ms();
// The visitor's IPv4 address (first octet in the high byte): its failures
// are counted and logged under it.
void menu_set_peer(int ctrl, uint32_t address);
// True when a logged-in session has had no input for idleMinutes: it is
// logged out with a line saying why, and the caller closes the connection.
bool menu_idle_expired(int ctrl, uint32_t idleMinutes);
// Milliseconds before the visitor's next password check may run.
uint32_t menu_login_wait_ms(int ctrl);
// Forgets every address's failures (tests).
void menu_login_delays_clear();
