/*
 * Works out exact stream lengths where FFmpeg's figures fall short: the samples an Opus packet
 * decodes to, read from its first bytes, and where an MP4 track's sample table ends. For the table
 * end, the file is opened a second time with edit lists ignored, and that end is mapped onto the
 * timeline of the stream opened with them. Both functions return a sentinel (0 or -1) when they
 * cannot tell.
 */
#include "container_lengths.h"

#include "decoder.h"

namespace chime {

int64_t OpusPacketSamples(const AVPacket& packet) {
    if (packet.size < 1) return 0;
    const int config = packet.data[0] >> 3;
    // Tenths of a millisecond: SILK 10, 20, 40, 60 ms; hybrid 10, 20 ms; CELT 2.5, 5, 10, 20 ms.
    static constexpr int kSilk[] = {100, 200, 400, 600};
    static constexpr int kHybrid[] = {100, 200};
    static constexpr int kCelt[] = {25, 50, 100, 200};
    // Configs 0–11 are SILK, 12–15 hybrid and 16–31 CELT; config 13, for example, is hybrid at 200
    // tenths.
    const int tenths = config < 12   ? kSilk[config % 4]
                       : config < 16 ? kHybrid[config % 2]
                                     : kCelt[config % 4];
    int frames = 1;
    // The low two bits give the frame count; code 3 takes it from the low six bits of the second
    // byte.
    switch (packet.data[0] & 3) {
        case 0:
            break;
        case 1:
        case 2:
            frames = 2;
            break;
        default:
            if (packet.size < 2) return 0;
            frames = packet.data[1] & 0x3F;
    }
    // One 20 ms CELT frame gives 1 × 200 × 48000 / 10000 = 960 samples.
    return int64_t{frames} * tenths * 48000 / 10000;
}

int64_t Mp4TableEnd(const std::string& path, int stream, AVStream& opened, int rate) {
    AVDictionary* options = nullptr;
    // Without the edit list, the stream's duration covers the whole sample table.
    av_dict_set(&options, "ignore_editlist", "1", 0);
    AVFormatContext* raw = nullptr;
    const int r = avformat_open_input(&raw, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0) return -1;
    const FormatPtr format(raw);
    if (stream >= static_cast<int>(raw->nb_streams)) return -1;
    AVStream& table = *raw->streams[stream];
    if (table.codecpar->codec_id != opened.codecpar->codec_id || table.duration <= 0 ||
        table.duration == AV_NOPTS_VALUE || avformat_index_get_entries_count(&table) == 0 ||
        avformat_index_get_entries_count(&opened) == 0) {
        return -1;
    }
    const AVRational frames{1, rate};
    // The same first packet on both timelines tells how far the edit moved it.
    const int64_t tableStart =
        av_rescale_q(avformat_index_get_entry(&table, 0)->timestamp, table.time_base, frames);
    const int64_t openedStart =
        av_rescale_q(avformat_index_get_entry(&opened, 0)->timestamp, opened.time_base, frames);
    // The table's end moves by the same offset that the edit gave the first packet.
    return av_rescale_q(table.duration, table.time_base, frames) - tableStart + openedStart;
}

}  // namespace chime
