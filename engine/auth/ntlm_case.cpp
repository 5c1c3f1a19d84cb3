// Simple upper-case mapping for NTLMv2 user names.
//
// NTLM clients upper-case the user name one code point at a time, never with the full mapping
// of SpecialCasing.txt (ß to SS, ŉ to ʼN), which would change the name's length and give another
// hash than the client computed. The blocks below cover the letters account names are made of
// in practice: ASCII, Latin-1, Latin Extended-A, Greek and Coptic, Cyrillic and Cyrillic
// Supplement, following Unicode's simple uppercase mapping. Code points outside them, and those
// without a simple mapping (ß, ĸ, ŉ, ΐ, ΰ), are returned unchanged.
#include "engine/auth/ntlm.hpp"

namespace brantel_engine::ntlm {

namespace {

bool odd(char32_t cp) {
    return (cp & 1) != 0;
}
bool even(char32_t cp) {
    return (cp & 1) == 0;
}

char32_t latin(char32_t cp) {
    if (cp >= U'a' && cp <= U'z') return cp - 32;
    if (cp < 0xB5) return cp;
    if (cp == 0xB5) return 0x039C;  // micro sign -> capital mu
    if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) return cp - 32;
    if (cp == 0xFF) return 0x0178;
    // Latin Extended-A: capital/small pairs, small letter second.
    if (cp >= 0x0100 && cp <= 0x012F) return odd(cp) ? cp - 1 : cp;
    if (cp == 0x0131) return U'I';  // dotless i
    if (cp >= 0x0132 && cp <= 0x0137) return odd(cp) ? cp - 1 : cp;
    if (cp >= 0x0139 && cp <= 0x0148) return even(cp) ? cp - 1 : cp;
    if (cp >= 0x014A && cp <= 0x0177) return odd(cp) ? cp - 1 : cp;
    if (cp >= 0x0179 && cp <= 0x017E) return even(cp) ? cp - 1 : cp;
    if (cp == 0x017F) return U'S';  // long s
    return cp;
}

char32_t greek(char32_t cp) {
    switch (cp) {
        case 0x0345:
            return 0x0399;  // combining ypogegrammeni
        case 0x0371:
        case 0x0373:
        case 0x0377:
            return cp - 1;
        case 0x037B:
        case 0x037C:
        case 0x037D:
            return cp + 130;
        case 0x03AC:
            return 0x0386;
        case 0x03C2:
            return 0x03A3;  // final sigma
        case 0x03CC:
            return 0x038C;
        case 0x03CD:
        case 0x03CE:
            return cp - 63;
        case 0x03D0:
            return 0x0392;
        case 0x03D1:
            return 0x0398;
        case 0x03D5:
            return 0x03A6;
        case 0x03D6:
            return 0x03A0;
        case 0x03D7:
            return 0x03CF;
        case 0x03F0:
            return 0x039A;
        case 0x03F1:
            return 0x03A1;
        case 0x03F2:
            return 0x03F9;
        case 0x03F3:
            return 0x037F;
        case 0x03F5:
            return 0x0395;
        case 0x03F8:
            return 0x03F7;
        case 0x03FB:
            return 0x03FA;
        default:
            break;
    }
    if (cp >= 0x03AD && cp <= 0x03AF) return cp - 37;
    if (cp >= 0x03B1 && cp <= 0x03CB) return cp - 32;  // 0x03C2 handled above
    if (cp >= 0x03D9 && cp <= 0x03EF) return odd(cp) ? cp - 1 : cp;
    return cp;
}

char32_t cyrillic(char32_t cp) {
    if (cp >= 0x0430 && cp <= 0x044F) return cp - 32;
    if (cp >= 0x0450 && cp <= 0x045F) return cp - 80;
    if (cp >= 0x0460 && cp <= 0x0481) return odd(cp) ? cp - 1 : cp;
    if (cp >= 0x048A && cp <= 0x04BF) return odd(cp) ? cp - 1 : cp;
    if (cp >= 0x04C1 && cp <= 0x04CE) return even(cp) ? cp - 1 : cp;
    if (cp == 0x04CF) return 0x04C0;  // palochka
    if (cp >= 0x04D0 && cp <= 0x052F) return odd(cp) ? cp - 1 : cp;
    return cp;
}

}  // namespace

char32_t simple_upper(char32_t cp) {
    if (cp < 0x0180) return latin(cp);
    if (cp >= 0x0345 && cp <= 0x03FF) return greek(cp);
    if (cp >= 0x0400 && cp <= 0x052F) return cyrillic(cp);
    return cp;
}

}  // namespace brantel_engine::ntlm
