// SPDX-License-Identifier: GPL-3.0-or-later
// tarnview-mediaprobe: describes one media source for the service. It runs as a child of
// the service (a damaged file can crash a demuxer, not the service), reads only the address
// it is given over the protocols it is allowed, with the demuxers it is allowed (plain
// containers: nothing that opens a second address), at most a budget of bytes, and prints
// what mediainfo.cpp parses:
//
//   playlist name=<format>         alone, exit status 3: the source lists other addresses
//
// Other failures: exit status 4 for a format it does not read, 5 for a file of a known format
// that ends before its streams can be told (cut short), 6 for bytes of no known format, 1 for
// anything else.
//
//   format <key=value>...
//   stream <key=value>...          one line per stream
//   fields index=<n> tff=<n> bff=<n> progressive=<n> undetermined=<n>
//                                  what the first pictures of the main video look like, when
//                                  it does not say it is interlaced (see JudgeFields)
//   keyframes <seconds> <seconds>...  video keyframes from the container's index, if it has one
//
// With --attachment=N it prints only the bytes of the file stream N carries (an attachment:
// a font of the film's subtitles), at most --max-attachment bytes, and exits 7 when stream N
// is no attachment or a larger one.
//
// Values are percent-escaped (%, space, '=', controls), so every line splits on spaces.
#include "inputformats.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <chrono>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

namespace {

// Opens one media source with FFmpeg's libraries and prints its description line by line to
// standard output. main opens the address under the given protocol list, reads the stream details,
// prints the format and stream lines, then seeks once so that the index is loaded and lists the
// main video's keyframes. The Field overloads append the values of the format and stream lines,
// passing them through Escaped. Errors go to standard error, and the exit code is 0 for a
// description, 1 for a source that cannot be opened or read, and 2 for wrong arguments.
std::string Escaped(std::string_view value)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : value) {
        // "=" is 0x3D and becomes "%3D". Bytes from 0x80 up pass unchanged, so UTF-8 titles stay
        // readable.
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

// Each field brings its own leading space, so a line starts as a bare word. An empty value still
// prints as "key=".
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

// Callers cast their integers to long long, as a plain int would be ambiguous between this
// overload and the one for double.
void Field(std::string &line, const char *key, long long value) { Field(line, key, std::to_string(value)); }

// A missing tag gives an empty string. With flags 0 the key is matched whole and without regard to
// case.
std::string Tag(const AVDictionary *tags, const char *key)
{
    const AVDictionaryEntry *e = av_dict_get(tags, key, nullptr, 0);
    return e && e->value ? e->value : "";
}

// Timestamps count in units of the time base: 180000 at 1/90000 is 2 seconds. An unknown one gives
// -1.
double Seconds(std::int64_t ts, AVRational base) { return ts == AV_NOPTS_VALUE ? -1.0 : ts * av_q2d(base); }

const char *KindOf(const AVStream *st)
{
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        // Cover art is stored as a video stream; its own kind keeps it from being taken for the
        // film.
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
    } else if (par->codec_type == AVMEDIA_TYPE_ATTACHMENT) {
        // A file the container carries (a release's fonts), by its name and type.
        Field(line, "mimetype", Tag(st->metadata, "mimetype"));
        Field(line, "filename", Tag(st->metadata, "filename"));
        Field(line, "size", static_cast<long long>(par->extradata_size));
    }
    return line;
}

// The stream the player would show: the default video stream, else the first one.
int MainVideo(const AVFormatContext *ctx)
{
    // Stays -1 when there is no video besides attached pictures.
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

// How many of the first pictures looked made of two fields of different moments (combed),
// top or bottom first, and how many whole: the counts of ffmpeg's interlace detector over
// several pictures at a time.
struct FieldCounts {
    long long tff = 0;
    long long bff = 0;
    long long progressive = 0;
    long long undetermined = 0;
};

long long MetadataNumber(const AVFrame *frame, const char *key)
{
    const AVDictionaryEntry *e = av_dict_get(frame->metadata, key, nullptr, 0);
    return e && e->value ? std::atoll(e->value) : 0;
}

// Codecs that carry interlaced TV, at the sizes TV has (no broadcast is interlaced above 1080
// lines, and a small picture is not worth the look).
bool MayBeInterlaced(const AVCodecParameters *par)
{
    const bool codec = par->codec_id == AV_CODEC_ID_MPEG2VIDEO || par->codec_id == AV_CODEC_ID_H264
        || par->codec_id == AV_CODEC_ID_VC1 || par->codec_id == AV_CODEC_ID_WMV3 || par->codec_id == AV_CODEC_ID_MPEG4;
    const bool flagged = par->field_order != AV_FIELD_UNKNOWN && par->field_order != AV_FIELD_PROGRESSIVE;
    return codec && !flagged && par->height >= 240 && par->height <= 1088 && par->width <= 1920;
}

// How far past what the stream analysis read the interlace detector's pictures may be read:
// 40 pictures of a 1080-line broadcast at 20 Mbit/s. The player reads these bytes next
// anyway, to play the film from its start.
constexpr std::int64_t kJudgedBeyondAnalysis = 4 << 20;

// While set, the time after which a read of the source gives up (steady clock, ns).
std::atomic<std::int64_t> g_readsEndAt{0};

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int ReadsOverdue(void *)
{
    const std::int64_t end = g_readsEndAt.load();
    return end != 0 && NowNs() > end ? 1 : 0;
}

// Many recordings say their pictures are whole (or say nothing) when each holds two fields
// of different moments. The first pictures are decoded and shown to the interlace detector,
// with a threshold above its own (1.2 against 1.04): fine detail that moves (test charts,
// scrolling text) makes it see combing in whole pictures now and then, real combing stands
// far above. Bounded in pictures, packets, time and bytes (a torrent's next pieces may be slow
// to come, and the player waits for the probe): a read that blocks gives up at the deadline.
// The counts are what it found by then.
std::optional<FieldCounts> JudgeFields(AVFormatContext *ctx, int index, std::int64_t readUpTo)
{
    constexpr int kPictures = 40;
    constexpr int kPackets = 800;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    g_readsEndAt = NowNs() + 1500LL * 1000 * 1000;
    struct Clear {
        ~Clear() { g_readsEndAt = 0; }
    } clear;
    AVStream *st = ctx->streams[index];
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext *dec = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!dec)
        return std::nullopt;
    AVFilterGraph *graph = nullptr;
    AVFilterContext *source = nullptr;
    AVFilterContext *sink = nullptr;
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    AVFrame *judged = av_frame_alloc();
    std::optional<FieldCounts> counts;
    int pictures = 0;
    const auto takeJudged = [&] {
        while (sink && av_buffersink_get_frame(sink, judged) >= 0) {
            counts = FieldCounts{MetadataNumber(judged, "lavfi.idet.multiple.tff"),
                                 MetadataNumber(judged, "lavfi.idet.multiple.bff"),
                                 MetadataNumber(judged, "lavfi.idet.multiple.progressive"),
                                 MetadataNumber(judged, "lavfi.idet.multiple.undetermined")};
            av_frame_unref(judged);
        }
    };
    const auto judge = [&](AVFrame *picture) {
        if (!graph) {
            char args[256];
            std::snprintf(args, sizeof(args), "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", picture->width,
                          picture->height, picture->format, st->time_base.num, st->time_base.den,
                          std::max(picture->sample_aspect_ratio.num, 1), std::max(picture->sample_aspect_ratio.den, 1));
            graph = avfilter_graph_alloc();
            AVFilterContext *detector = nullptr;
            if (!graph
                || avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in", args, nullptr, graph) < 0
                || avfilter_graph_create_filter(&detector, avfilter_get_by_name("idet"), "idet", "intl_thres=1.2", nullptr,
                                                graph) < 0
                || avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph) < 0
                || avfilter_link(source, 0, detector, 0) < 0 || avfilter_link(detector, 0, sink, 0) < 0
                || avfilter_graph_config(graph, nullptr) < 0) {
                source = sink = nullptr;
                return false;
            }
        }
        if (!source || av_buffersrc_add_frame_flags(source, picture, 0) < 0)
            return false;
        takeJudged();
        return true;
    };
    dec->thread_count = 4;
    bool ok = avcodec_parameters_to_context(dec, st->codecpar) >= 0 && avcodec_open2(dec, codec, nullptr) >= 0;
    for (int read = 0; ok && pictures < kPictures && read < kPackets && std::chrono::steady_clock::now() < deadline
                       && avio_tell(ctx->pb) <= readUpTo;
         ++read) {
        if (av_read_frame(ctx, packet) < 0)
            break;
        const bool ours = packet->stream_index == index;
        if (ours && avcodec_send_packet(dec, packet) < 0)
            ok = false;
        av_packet_unref(packet);
        while (ok && ours && avcodec_receive_frame(dec, frame) >= 0) {
            ok = judge(frame);
            av_frame_unref(frame);
            ++pictures;
        }
    }
    if (source) {
        // The last picture is judged against none after it.
        if (av_buffersrc_add_frame_flags(source, nullptr, 0) >= 0)
            takeJudged();
    }
    av_frame_free(&judged);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avfilter_graph_free(&graph);
    avcodec_free_context(&dec);
    return counts;
}

// Exit statuses mediainfo.cpp tells apart (see the top).
constexpr int kCutShort = 5;
constexpr int kUnknownFormat = 6;
constexpr int kNoAttachment = 7;

// Reads the source through a budget: a source that never ends, or a file built to make the
// demuxer read on and on, cannot keep the probe busy past a fixed number of bytes. Also notes
// whether the demuxer asked for bytes past the end: one that fails there (or with every byte
// read) found the file shorter than its own structure says it is.
struct Budget {
    AVIOContext *inner = nullptr;
    std::int64_t left = 0;
    std::int64_t size = -1;
    bool pastEnd = false;
};

int ReadWithin(void *opaque, std::uint8_t *buffer, int size)
{
    auto *budget = static_cast<Budget *>(opaque);
    if (budget->left <= 0)
        return AVERROR(EFBIG);
    const int wanted = static_cast<int>(std::min<std::int64_t>(size, budget->left));
    const int n = avio_read(budget->inner, buffer, wanted);
    if (n > 0)
        budget->left -= n;
    if (n == 0 || n == AVERROR_EOF)
        budget->pastEnd = true;
    return n == 0 ? AVERROR_EOF : n;
}

std::int64_t SeekWithin(void *opaque, std::int64_t offset, int whence)
{
    auto *budget = static_cast<Budget *>(opaque);
    if (whence & AVSEEK_SIZE)
        return avio_size(budget->inner);
    if ((whence & ~AVSEEK_FORCE) == SEEK_SET && budget->size >= 0 && offset >= budget->size)
        budget->pastEnd = true;
    return avio_seek(budget->inner, offset, whence & ~AVSEEK_FORCE);
}

bool IsPlaylistFormat(const char *name)
{
    for (const char *playlist : tnsvc::kPlaylistFormats)
        if (av_match_name(playlist, name))
            return true;
    return false;
}

// A text playlist whatever its name says: the demuxers that would read it are not allowed,
// so the text itself is looked at.
bool LooksLikePlaylist(const unsigned char *data, int size)
{
    std::string_view text(reinterpret_cast<const char *>(data), static_cast<std::size_t>(std::max(size, 0)));
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.remove_prefix(3);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    const std::string_view head = text.substr(0, 4096);
    return text.rfind("#EXTM3U", 0) == 0 || text.rfind("ffconcat", 0) == 0 || text.rfind("[playlist]", 0) == 0
        || (head.rfind("<?xml", 0) == 0 && head.find("<MPD") != std::string_view::npos) || text.rfind("<MPD", 0) == 0;
}

std::string Option(int argc, char **argv, const char *name, const char *fallback)
{
    const std::size_t length = std::strlen(name);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
            return argv[i] + length + 1;
    return fallback;
}

// Header lines for the source's requests, from standard input (not the command line, which
// every user of the machine can read).
std::string HeadersFromInput()
{
    std::string text;
    char buffer[1024];
    std::size_t n = 0;
    while (text.size() < 8192 && (n = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0)
        text.append(buffer, n);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || std::strncmp(argv[1], "--protocols=", 12) != 0 || argv[argc - 1][0] == '-') {
        std::fprintf(stderr, "usage: tarnview-mediaprobe --protocols=LIST [--formats=LIST] [--max-bytes=N] "
                             "[--max-streams=N] [--headers=stdin] URL\n");
        return 2;
    }
    const char *url = argv[argc - 1];
    const std::string protocols = argv[1] + 12;
    const std::string formats = Option(argc, argv, "--formats", tnsvc::kPlainContainerFormats);
    const std::string maxStreams = Option(argc, argv, "--max-streams", "100");
    const long long maxBytes = std::atoll(Option(argc, argv, "--max-bytes", "67108864").c_str());
    const std::string headers = Option(argc, argv, "--headers", "") == "stdin" ? HeadersFromInput() : std::string();
    const int attachment = std::atoi(Option(argc, argv, "--attachment", "-1").c_str());
    const long long maxAttachment = std::atoll(Option(argc, argv, "--max-attachment", "33554432").c_str());
    av_log_set_level(AV_LOG_ERROR);

    AVDictionary *ioOptions = nullptr;
    av_dict_set(&ioOptions, "protocol_whitelist", protocols.c_str(), 0);
    if (!headers.empty())
        av_dict_set(&ioOptions, "headers", headers.c_str(), 0);
    Budget budget;
    budget.left = maxBytes > 0 ? maxBytes : 1;
    const AVIOInterruptCB overdue = {ReadsOverdue, nullptr};
    int rc = avio_open2(&budget.inner, url, AVIO_FLAG_READ, &overdue, &ioOptions);
    av_dict_free(&ioOptions);
    if (rc < 0) {
        char why[256];
        av_strerror(rc, why, sizeof(why));
        std::fprintf(stderr, "cannot open: %s\n", why);
        return 1;
    }
    constexpr int kBufferSize = 64 * 1024;
    auto *buffer = static_cast<unsigned char *>(av_malloc(kBufferSize));
    AVIOContext *pb = avio_alloc_context(buffer, kBufferSize, 0, &budget, ReadWithin, nullptr, SeekWithin);
    if (!pb) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
    }
    pb->seekable = budget.inner->seekable;
    budget.size = avio_size(budget.inner);
    const auto cutShort = [&] { return budget.pastEnd || (budget.size > 0 && avio_tell(pb) >= budget.size); };

    // The format is told from the bytes first, with every demuxer, so that a playlist is
    // named as one; only an allowed one then reads the file.
    const AVInputFormat *format = nullptr;
    // At most AVPROBE_SCORE_MIME: the bytes matched nothing, only the name or the type chose.
    const int score = rc = av_probe_input_buffer2(pb, &format, url, nullptr, 0, 0);
    const bool playlistText = LooksLikePlaylist(pb->buffer, static_cast<int>(pb->buf_end - pb->buffer));
    if (playlistText || (rc >= 0 && format && IsPlaylistFormat(format->name))) {
        std::printf("playlist name=%s\n", format && IsPlaylistFormat(format->name) ? format->name : "text");
        return 3;
    }
    if (rc < 0 || !format) {
        std::fprintf(stderr, "cannot tell the format\n");
        return kUnknownFormat;
    }
    budget.pastEnd = false; // the probe reads ahead as far as it likes
    if (av_match_list(format->name, formats.c_str(), ',') <= 0) {
        std::fprintf(stderr, "the format %s is not read\n", format->name);
        return 4;
    }

    AVFormatContext *ctx = avformat_alloc_context();
    ctx->pb = pb;
    ctx->interrupt_callback = overdue;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", protocols.c_str(), 0);
    av_dict_set(&options, "format_whitelist", formats.c_str(), 0);
    av_dict_set(&options, "max_streams", maxStreams.c_str(), 0);
    rc = avformat_open_input(&ctx, url, format, &options);
    av_dict_free(&options);
    if (rc < 0) {
        char why[256];
        av_strerror(rc, why, sizeof(why));
        const bool cut = cutShort();
        std::fprintf(stderr, "cannot open: %s%s\n", why, cut ? " (the file ends too early)" : "");
        return cut ? kCutShort : score <= AVPROBE_SCORE_MIME ? kUnknownFormat : 1;
    }
    // The demuxer has read what the container carries with its header: no packet is needed.
    if (attachment >= 0) {
        const bool found = attachment < static_cast<int>(ctx->nb_streams)
            && ctx->streams[attachment]->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT
            && ctx->streams[attachment]->codecpar->extradata_size <= maxAttachment;
        if (found) {
            const AVCodecParameters *par = ctx->streams[attachment]->codecpar;
            std::fwrite(par->extradata, 1, static_cast<std::size_t>(par->extradata_size), stdout);
        } else {
            std::fprintf(stderr, "stream %d is no attachment of at most %lld bytes\n", attachment, maxAttachment);
        }
        avformat_close_input(&ctx);
        return found ? 0 : kNoAttachment;
    }
    if ((rc = avformat_find_stream_info(ctx, nullptr)) < 0) {
        const bool cut = cutShort();
        std::fprintf(stderr, "cannot read the streams\n");
        avformat_close_input(&ctx);
        return cut ? kCutShort : 1;
    }
    const std::int64_t analysed = avio_tell(pb); // what the stream analysis read

    std::string line = "format";
    Field(line, "name", ctx->iformat->name);
    Field(line, "duration", ctx->duration == AV_NOPTS_VALUE ? -1.0 : ctx->duration / double(AV_TIME_BASE));
    Field(line, "start", ctx->start_time == AV_NOPTS_VALUE ? 0.0 : ctx->start_time / double(AV_TIME_BASE));
    Field(line, "bitrate", static_cast<long long>(ctx->bit_rate));
    Field(line, "seekpts", static_cast<long long>((ctx->iformat->flags & AVFMT_SEEK_TO_PTS) ? 1 : 0));
    std::printf("%s\n", line.c_str());
    for (unsigned i = 0; i < ctx->nb_streams; ++i)
        std::printf("%s\n", StreamLine(ctx->streams[i]).c_str());

    const int video = MainVideo(ctx);
    if (video >= 0 && MayBeInterlaced(ctx->streams[video]->codecpar)) {
        if (const std::optional<FieldCounts> fields = JudgeFields(ctx, video, analysed + kJudgedBeyondAnalysis)) {
            std::printf("fields index=%d tff=%lld bff=%lld progressive=%lld undetermined=%lld\n", video, fields->tff,
                        fields->bff, fields->progressive, fields->undetermined);
        }
    }
    // Some demuxers read their index only when asked to seek (Matroska cues, ASF).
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
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    avio_closep(&budget.inner);
    return 0;
}
