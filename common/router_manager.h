// Pool of physical routers and their maps (start-up form).
#pragma once

class CRouterManager {
};
