// SHA1 (FIPS 180-1) for the RFC 6455 accept key. Global namespace. Input after Result()
// spoils the object until Reset(); Result() then returns false.
#pragma once

#include <cstdint>

class SHA1 {
public:
    SHA1();
    void Reset();
    // H0..H4 as host integers; false (digest untouched) when the input was rejected.
    bool Result(unsigned* digest);

    void Input(const unsigned char* data, unsigned length);
    void Input(const char* data, unsigned length);
    void Input(unsigned char byte);
    void Input(char byte);

    SHA1& operator<<(const char* text);
    SHA1& operator<<(const unsigned char* text);
    SHA1& operator<<(char byte);
    SHA1& operator<<(unsigned char byte);

private:
    void ProcessMessageBlock();
    void PadMessage();
    static unsigned CircularShift(int bits, unsigned word);

    unsigned hash[5];
    unsigned bitCountLow;
    unsigned bitCountHigh;
    unsigned char pendingBlock[64];
    int blockFill;
    bool finished;
    bool invalid;
};
