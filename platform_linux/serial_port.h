// Serial ports on the FPGA UARTs (start-up form).
#pragma once

class CSerialPort {
public:
    static void InitSerialPorts() {}
};
