/*
 * Keeps the card root as one process-wide string and puts it in front of the card's fixed paths.
 */
#include "platform_linux/card_root.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {
char s_root[CARD_ROOT_MAX] = "";  // without a trailing '/'; "" is the card itself
}

bool CardRootSet(const char* root)
{
    if (root == nullptr || root[0] == '\0') {
        s_root[0] = '\0';
        return true;
    }
    if (strlen(root) >= sizeof s_root)
        return false;
    snprintf(s_root, sizeof s_root, "%s", root);
    size_t len = strlen(s_root);
    // "/tmp/card/" becomes "/tmp/card", so appending "/dev/x" gives a single slash; "/" shrinks to
    // empty, the card itself.
    while (len > 0 && s_root[len - 1] == '/')
        s_root[--len] = '\0';
    return true;
}

bool CardRootFromEnvironment()
{
    return CardRootSet(getenv("CARD_ROOT"));
}

const char* CardRootGet()
{
    return s_root[0] == '\0' ? "/" : s_root;
}

bool CardRootIsCard()
{
    return s_root[0] == '\0';
}

bool CardPath(const char* cardPath, char* out, size_t outSize)
{
    int n = snprintf(out, outSize, "%s%s", s_root, cardPath);
    // snprintf returns the length it wanted, so n equal to outSize already means a cut path.
    return n >= 0 && static_cast<size_t>(n) < outSize;
}
