// SPDX-License-Identifier: GPL-3.0-or-later
// tarnview-mediaprobe: describes one media source for the service. It runs as a child of
// the service (a damaged file can crash a demuxer, not the service), reads only the address
// it is given over the protocols it is allowed, and prints what mediainfo.cpp parses:
//
//   format <key=value>...
//   stream <key=value>...          one line per stream
//   keyframes <seconds> <seconds>...  video keyframes from the container's index, if it has one
//
// Values are percent-escaped (%, space, '=', controls), so every line splits on spaces.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

namespace {

std::string Escaped(std::string_view value)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : value) {
        if (c <= 0x20 || c == '%' || c == '=' || c == 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void Field(std::string &line, const char *key, std::string_view value)
{
    line += ' ';
    line += key;
    line += '=';
    line += Escaped(value);
}

void Field(std::string &line, const char *key, double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.6f", value);
    Field(line, key, text);
}

void Field(std::string &line, const char *key, long long value) { Field(line, key, std::to_string(value)); }

std::string Tag(const AVDictionary *tags, const char *key)
{
    const AVDictionaryEntry *e = av_dict_get(tags, key, nullptr, 0);
    return e && e->value ? e->value : "";
}

double Seconds(std::int64_t ts, AVRational base) { return ts == AV_NOPTS_VALUE ? -1.0 : ts * av_q2d(base); }

const char *KindOf(const AVStream *st)
{
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        return (st->disposition & AV_DISPOSITION_ATTACHED_PIC) ? "picture" : "video";
    case AVMEDIA_TYPE_AUDIO:
        return "audio";
    case AVMEDIA_TYPE_SUBTITLE:
        return "subtitle";
    case AVMEDIA_TYPE_ATTACHMENT:
        return "attachment";
    default:
        return "data";
    }
}

std::string StreamLine(const AVStream *st)
{
    const AVCodecParameters *par = st->codecpar;
    const AVCodecDescriptor *desc = avcodec_descriptor_get(par->codec_id);
    std::string line = "stream";
    Field(line, "index", static_cast<long long>(st->index));
    Field(line, "kind", KindOf(st));
    Field(line, "codec", desc ? desc->name : "unknown");
    if (const char *profile = avcodec_profile_name(par->codec_id, par->profile))
        Field(line, "profile", profile);
    Field(line, "default", static_cast<long long>((st->disposition & AV_DISPOSITION_DEFAULT) ? 1 : 0));
    Field(line, "language", Tag(st->metadata, "language"));
    Field(line, "title", Tag(st->metadata, "title"));
    Field(line, "bitrate", static_cast<long long>(par->bit_rate));
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        Field(line, "delay", static_cast<long long>(par->video_delay));
        Field(line, "width", static_cast<long long>(par->width));
        Field(line, "height", static_cast<long long>(par->height));
        const auto format = static_cast<AVPixelFormat>(par->format);
        if (const AVPixFmtDescriptor *pix = av_pix_fmt_desc_get(format)) {
            Field(line, "pixfmt", pix->name);
            Field(line, "depth", static_cast<long long>(pix->comp[0].depth));
        }
        // How the fields are ordered, as the stream says: "progressive", "tt", "bb", "tb", "bt"
        // or nothing when it does not say.
        switch (par->field_order) {
        case AV_FIELD_PROGRESSIVE:
            Field(line, "fields", "progressive");
            break;
        case AV_FIELD_TT:
            Field(line, "fields", "tt");
            break;
        case AV_FIELD_BB:
            Field(line, "fields", "bb");
            break;
        case AV_FIELD_TB:
            Field(line, "fields", "tb");
            break;
        case AV_FIELD_BT:
            Field(line, "fields", "bt");
            break;
        default:
            break;
        }
        // A phone's film is stored sideways with a turn to show it upright.
        if (const uint8_t *matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
            const double turn = av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix));
            if (turn == turn) // not NaN
                Field(line, "rotation", static_cast<long long>(std::lround(-turn)));
        }
        const AVRational rate = st->avg_frame_rate.num ? st->avg_frame_rate : st->r_frame_rate;
        if (rate.num && rate.den)
            Field(line, "fps", av_q2d(rate));
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        Field(line, "channels", static_cast<long long>(par->ch_layout.nb_channels));
        Field(line, "rate", static_cast<long long>(par->sample_rate));
    } else if (par->codec_type == AVMEDIA_TYPE_SUBTITLE && desc) {
        Field(line, "text", static_cast<long long>((desc->props & AV_CODEC_PROP_TEXT_SUB) ? 1 : 0));
    }
    return line;
}

// The stream the player would show: the default video stream, else the first one.
int MainVideo(const AVFormatContext *ctx)
{
    int first = -1;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream *st = ctx->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || (st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        if (st->disposition & AV_DISPOSITION_DEFAULT)
            return static_cast<int>(i);
        if (first < 0)
            first = static_cast<int>(i);
    }
    return first;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || std::strncmp(argv[1], "--protocols=", 12) != 0) {
        std::fprintf(stderr, "usage: tarnview-mediaprobe --protocols=LIST URL\n");
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", argv[1] + 12, 0);
    AVFormatContext *ctx = nullptr;
    int rc = avformat_open_input(&ctx, argv[2], nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
        char why[256];
        av_strerror(rc, why, sizeof(why));
        std::fprintf(stderr, "cannot open: %s\n", why);
        return 1;
    }
    if ((rc = avformat_find_stream_info(ctx, nullptr)) < 0) {
        std::fprintf(stderr, "cannot read the streams\n");
        avformat_close_input(&ctx);
        return 1;
    }

    std::string line = "format";
    Field(line, "name", ctx->iformat->name);
    Field(line, "duration", ctx->duration == AV_NOPTS_VALUE ? -1.0 : ctx->duration / double(AV_TIME_BASE));
    Field(line, "start", ctx->start_time == AV_NOPTS_VALUE ? 0.0 : ctx->start_time / double(AV_TIME_BASE));
    Field(line, "bitrate", static_cast<long long>(ctx->bit_rate));
    Field(line, "seekpts", static_cast<long long>((ctx->iformat->flags & AVFMT_SEEK_TO_PTS) ? 1 : 0));
    std::printf("%s\n", line.c_str());
    for (unsigned i = 0; i < ctx->nb_streams; ++i)
        std::printf("%s\n", StreamLine(ctx->streams[i]).c_str());

    // Some demuxers read their index only when asked to seek (Matroska cues, ASF).
    const int video = MainVideo(ctx);
    if (video >= 0) {
        AVStream *st = ctx->streams[video];
        av_seek_frame(ctx, video, st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time, AVSEEK_FLAG_BACKWARD);
        const int count = avformat_index_get_entries_count(st);
        std::string keys = "keyframes";
        for (int i = 0; i < count; ++i) {
            const AVIndexEntry *e = avformat_index_get_entry(st, i);
            if (e && (e->flags & AVINDEX_KEYFRAME)) {
                char text[32];
                std::snprintf(text, sizeof(text), " %.3f", Seconds(e->timestamp, st->time_base));
                keys += text;
            }
        }
        std::printf("%s\n", keys.c_str());
    }
    avformat_close_input(&ctx);
    return 0;
}
