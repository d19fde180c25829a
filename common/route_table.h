// The route table: 64 destinations by 16 levels. This is the start-up form;
// crosspoints, locks and the non-volatile copy join it with the routing core.
#pragma once

class CRouteTable {
public:
    virtual ~CRouteTable() {}
    bool Init();
};
