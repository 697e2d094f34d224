// For the tests: starts faac on a song (argument 1) writing to a file (argument 2), hands it part
// of the song, says "ready" on its standard output and waits to be killed.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const HSTREAM song = BASS_StreamCreateFile(FALSE, argv[1], 0, 0, BASS_STREAM_DECODE);
    if (song == 0) return 1;
    const std::string command = std::string("faac -o \"") + argv[2] + "\" -";
    if (BASS_Encode_Start(song, command.c_str(), 0, nullptr, nullptr) == 0) return 1;
    static char block[65536];
    for (int i = 0; i < 8; ++i) {
        if (BASS_ChannelGetData(song, block, sizeof block) + 1 <= 1) return 1;
    }
    std::fputs("ready", stdout);
    std::fflush(stdout);
    for (;;)
        ::pause();
}
