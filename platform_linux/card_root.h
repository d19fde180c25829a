// The card root: every fixed path of the card resolves under it. It comes
// from --root DIR (which wins) or the environment variable CARD_ROOT, and is
// "/" (the card itself) by default.
#pragma once

#include <stddef.h>

// Longest card root (its terminator included), and a buffer that holds any
// fixed card path under it.
const size_t CARD_ROOT_MAX = 512;
const size_t CARD_PATH_MAX = 600;

const char* const CARD_LIVE_DIR = "/mnt/flash/home/kivet3g/config.d/live/";
const char* const CARD_FRAME_CONFIG = "/mnt/flash/home/kivet3g/config.d/live/frame_config.txt";
const char* const CARD_FPGA_REG_DEV = "/dev/fpga-reg";
const char* const CARD_GPIO_IRQ = "/proc/gpio_irq/45";
// Backing file of the non-volatile crosspoint store (the card's SRAM).
const char* const CARD_NV_STORE = "/var/lib/switchctl/nvram.bin";
const char* const CARD_PASSWD = "/etc/passwd";
const char* const CARD_SHADOW = "/etc/shadow";

// Sets the root; null or empty means "/". A trailing '/' is dropped. A root
// too long to hold is refused (false) and leaves the root as it was, so it
// can never be cut to a different folder.
bool CardRootSet(const char* root);
// Takes the root from CARD_ROOT; false when it is too long.
bool CardRootFromEnvironment();
const char* CardRootGet();
bool CardRootIsCard();  // the root is "/"

// Writes root + cardPath into out; false if it does not fit.
bool CardPath(const char* cardPath, char* out, size_t outSize);
