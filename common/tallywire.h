// The byte formats that cross the capture driver's port "\ZIVodPort": the
// command header, the change record, the version reply and the volume list.
// The driver writes them and the service reads them, so both sides are built
// from this one header. Layouts are those of the 64-bit driver: integers are
// little-endian, pointer-sized fields are 8 bytes, text is UTF-16 ended by one
// 16-bit NUL and text lengths are in bytes without the NUL.
#pragma once

#ifdef TALLY_KERNEL_BUILD
#include <fltkernel.h>
#else
#include <windows.h>
#endif

#include <cstddef>
#include <cstring>
#include <type_traits>

#define TALLY_PORT_NAME TEXT("\\ZIVodPort")

// Commands (PORT_COMMAND.Command).
#define CMD_GET_RECORDS 0u
#define CMD_GET_VERSION 1u
#define CMD_GET_VOLUMES 2u
#define CMD_SET_OPTIONS 3u

// The input buffer of every message. Only CMD_SET_OPTIONS carries data after
// the header; the driver never reads Reserved.
typedef struct _PORT_COMMAND {
    ULONG Command;
    ULONG Reserved;
} PORT_COMMAND, *PPORT_COMMAND;

typedef struct _SET_OPTIONS_COMMAND {
    PORT_COMMAND Header;
    ULONG OptionMask;
    ULONG OptionValue;
} SET_OPTIONS_COMMAND, *PSET_OPTIONS_COMMAND;

#define PORT_COMMAND_MIN_LENGTH 4u          // shortest input the driver accepts
#define SET_OPTIONS_COMMAND_LENGTH 16u      // shortest input of CMD_SET_OPTIONS
#define SET_OPTIONS_REPLY_LENGTH 4u         // reported, nothing is written
#define VOLUME_LIST_MIN_LENGTH 8u           // room for the header alone

// Reply of CMD_GET_VERSION.
typedef struct _VERSION_REPLY {
    USHORT Major;
    USHORT Minor;
} VERSION_REPLY, *PVERSION_REPLY;

#define TALLY_VERSION_MAJOR 2
#define TALLY_VERSION_MINOR 0

// LOG_RECORD.RecordType bits. The last two only ever come with the first:
// they say why the record had to travel in the driver's one static buffer.
#define RECORD_FLAG_STATIC 0x80000000u
#define RECORD_FLAG_LIMIT_REACHED 0x20000000u
#define RECORD_FLAG_OUT_OF_MEMORY 0x10000000u

// LOG_RECORD.FileOp values, ordered by weight: for one handle the driver keeps
// the largest value seen (a delete or a rename sets its value outright).
#define FILE_OP_NONE 0u
#define FILE_OP_CREATED 1u
#define FILE_OP_OVERWRITTEN 4u
#define FILE_OP_SUPERSEDED 5u
#define FILE_OP_WRITTEN 8u
#define FILE_OP_DELETED 16u

// Major functions a record can name.
#define LOG_MJ_CREATE 0x00
#define LOG_MJ_WRITE 0x04
#define LOG_MJ_SET_INFORMATION 0x06
#define LOG_MJ_CLEANUP 0x12

// One file change: a 200-byte fixed part, then the name and its NUL, padded
// so that Length is a multiple of 8 and the next record starts 8-aligned.
// The volume-notification block (VolumeDeviceType to VolumeAttached) is kept
// for records that announce a volume; the driver writes zeros there.
typedef struct _LOG_RECORD {
    ULONG Length;                 // whole record: fixed part, name, NUL, padding
    ULONG SequenceNumber;         // 1 for the first record after load, gapless
    ULONG RecordType;             // RECORD_FLAG_* bits
    ULONG NameLength;             // bytes of the whole captured name (may exceed what was copied)
    ULONG VolumeNameLength;       // bytes of the volume part at the start of Name; 0 if not split
    ULONG ShareNameLength;        // bytes of the share part after it (network volumes)
    ULONG VolumeDeviceType;
    ULONG VolumeCharacteristics;
    ULONG VolumeFlags;
    ULONG VolumeAttached;
    ULONGLONG Reserved1;
    LONGLONG ChangeTime;          // 100-ns units since 1601-01-01 UTC
    ULONG FileOp;                 // FILE_OP_*
    ULONG Reserved2;
    LONGLONG FileSize;            // always 0 from the driver
    ULONGLONG Reserved3;
    ULONGLONG DeviceObject;
    ULONGLONG FileObject;
    ULONGLONG Transaction;
    ULONGLONG ProcessId;
    ULONGLONG ThreadId;
    ULONGLONG Reserved4;
    ULONG Reserved5;
    ULONG IrpFlags;
    ULONG CallbackFlags;
    ULONG Reserved6;
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Reserved7[6];
    ULONGLONG Arg1;               // first 48 bytes of the operation's parameters, for diagnosis
    ULONGLONG Arg2;
    ULONGLONG Arg3;
    ULONGLONG Arg4;
    ULONGLONG Arg5;
    ULONGLONG Arg6;
} LOG_RECORD, *PLOG_RECORD;

#define LOG_RECORD_NAME_OFFSET 200u
#define LOG_RECORD_MAX_NAME_BYTES 806u    // longer names are cut; NameLength keeps the full length
#define LOG_RECORD_MIN_LENGTH 208u        // an empty name and its NUL
#define MAX_LOG_RECORD_LENGTH 1008u

// The text that follows an item's fixed part (a record's Name, a volume
// entry's DeviceName).
template <class Item>
inline auto TrailingText(Item* item, ULONG offset)
{
    using Text = std::conditional_t<std::is_const_v<Item>, const WCHAR, WCHAR>;
    using Byte = std::conditional_t<std::is_const_v<Item>, const UCHAR, UCHAR>;
    return reinterpret_cast<Text*>(reinterpret_cast<Byte*>(item) + offset);
}

// Bytes of the name a record actually holds (the copy is cut at 806 bytes).
constexpr ULONG LogRecordCopiedNameBytes(ULONG nameLength)
{
    return nameLength < LOG_RECORD_MAX_NAME_BYTES ? nameLength : LOG_RECORD_MAX_NAME_BYTES;
}

// Length of a record holding `nameBytes` bytes of name (before the cut).
constexpr ULONG LogRecordLengthFor(ULONG nameBytes)
{
    return (LOG_RECORD_NAME_OFFSET + LogRecordCopiedNameBytes(nameBytes) + 2u + 7u) & ~7u;
}

// Reply of CMD_GET_VOLUMES: this header, then EntryCount entries from offset 8.
// The list is complete exactly when VolumeCount equals EntryCount.
typedef struct _VOLUME_LIST_HEADER {
    ULONG VolumeCount;            // volumes of the system, less snapshots and unreadable ones
    ULONG EntryCount;             // VOLUME_ENTRY items that follow
} VOLUME_LIST_HEADER, *PVOLUME_LIST_HEADER;

typedef struct _VOLUME_ENTRY {
    ULONG EntryLength;            // (24 + device-name bytes + 2) rounded up to 8
    ULONG DeviceType;             // 0x08 disk, 0x03 CD-ROM, 0x14 network file system
    ULONG DeviceCharacteristics;  // 0x1 removable media, 0x2 read-only, 0x4 floppy
    ULONG VolumeFlags;            // always 0 from the driver
    ULONG Attached;               // 1 when the driver has an instance on the volume
    ULONG Reserved;               // not written; readers ignore it
} VOLUME_ENTRY, *PVOLUME_ENTRY;

#define VOLUME_ENTRY_NAME_OFFSET 24u

constexpr ULONG VolumeEntryLengthFor(ULONG deviceNameBytes)
{
    return (VOLUME_ENTRY_NAME_OFFSET + deviceNameBytes + 2u + 7u) & ~7u;
}

// A checked walk over the items of a reply (the records of CMD_GET_RECORDS,
// the entries of CMD_GET_VOLUMES). Each step copies an item's fixed part out
// of the reply, so the reply may sit at any alignment, and checks its length
// against the bytes that are left; the walk stops at the first item that is
// cut short or runs past the end and says which.
enum class WireWalkEnd {
    More,       // not at the end yet
    Complete,   // every byte (every announced entry) walked
    Short,      // fewer bytes left than an item's fixed part
    Overrun,    // an item's length runs past the end of the reply
    BadLength,  // an item's length is below its minimum, above its maximum or not a multiple of 8
};

template <class Fixed>
struct WireItem {
    Fixed fixed;            // copy of the item's fixed part
    const UCHAR* start;     // the item in the reply
    const UCHAR* text;      // its UTF-16LE text (may be unaligned)
    ULONG textBytes;        // bytes of text before its NUL, never past the item's end
};

template <class Fixed, ULONG Fixed::*LengthField, ULONG MinLength, ULONG MaxLength, ULONG TextOffset>
class WireWalk {
public:
    using Item = WireItem<Fixed>;

    // `limit` caps the number of items (a volume list announces its count).
    static constexpr size_t kNoLimit = ~size_t(0);

    WireWalk(const void* reply, size_t bytes, size_t limit = kNoLimit)
        : at_(static_cast<const UCHAR*>(reply)), left_(bytes), limit_(limit)
    {
    }

    // The next item, or false at the end; End() then says why the walk stopped.
    bool Next(Item* item)
    {
        if (end_ != WireWalkEnd::More)
            return false;
        if (limit_ == 0)
            return Stop(WireWalkEnd::Complete);
        if (left_ == 0)  // fine for records; a volume list that announced more entries was cut
            return Stop(limit_ == kNoLimit ? WireWalkEnd::Complete : WireWalkEnd::Short);
        if (left_ < sizeof(Fixed))
            return Stop(WireWalkEnd::Short);
        std::memcpy(&item->fixed, at_, sizeof(Fixed));
        ULONG length = item->fixed.*LengthField;
        if (length < MinLength || length > MaxLength || length % 8 != 0)
            return Stop(WireWalkEnd::BadLength);
        if (length > left_)
            return Stop(WireWalkEnd::Overrun);
        item->start = at_;
        item->text = at_ + TextOffset;
        item->textBytes = 0;
        while (item->textBytes + 2 <= length - TextOffset &&
               (item->text[item->textBytes] | item->text[item->textBytes + 1]) != 0)
            item->textBytes += 2;
        at_ += length;
        left_ -= length;
        offset_ += length;
        if (limit_ != kNoLimit)
            --limit_;
        ++count_;
        return true;
    }

    WireWalkEnd End() const { return end_; }
    size_t Offset() const { return offset_; }  // bytes walked cleanly
    size_t Count() const { return count_; }    // items walked

private:
    bool Stop(WireWalkEnd why)
    {
        end_ = why;
        return false;
    }

    const UCHAR* at_;
    size_t left_;
    size_t limit_;
    size_t offset_ = 0;
    size_t count_ = 0;
    WireWalkEnd end_ = WireWalkEnd::More;
};

// The records of a CMD_GET_RECORDS reply.
using LogRecordWalk = WireWalk<LOG_RECORD, &LOG_RECORD::Length, LOG_RECORD_MIN_LENGTH, MAX_LOG_RECORD_LENGTH,
                               LOG_RECORD_NAME_OFFSET>;

// The entries of a CMD_GET_VOLUMES reply, after its header. Entries carry no
// upper bound of their own: a device name may be as long as the reply allows.
class VolumeEntryWalk
    : public WireWalk<VOLUME_ENTRY, &VOLUME_ENTRY::EntryLength, VolumeEntryLengthFor(0), ~0u & ~7u,
                      VOLUME_ENTRY_NAME_OFFSET> {
public:
    // A reply too short for its header walks nothing and ends Short.
    VolumeEntryWalk(const void* reply, size_t bytes)
        : WireWalk(static_cast<const UCHAR*>(reply) + (bytes < sizeof(VOLUME_LIST_HEADER) ? 0 : sizeof(VOLUME_LIST_HEADER)),
                   bytes < sizeof(VOLUME_LIST_HEADER) ? 0 : bytes - sizeof(VOLUME_LIST_HEADER), HeaderOf(reply, bytes).EntryCount),
          header_(HeaderOf(reply, bytes)), headerShort_(bytes < sizeof(VOLUME_LIST_HEADER))
    {
    }
    const VOLUME_LIST_HEADER& Header() const { return header_; }
    WireWalkEnd End() const { return headerShort_ ? WireWalkEnd::Short : WireWalk::End(); }

private:
    static VOLUME_LIST_HEADER HeaderOf(const void* reply, size_t bytes)
    {
        VOLUME_LIST_HEADER header = {0, 0};
        if (bytes >= sizeof(header))
            std::memcpy(&header, reply, sizeof(header));
        return header;
    }
    VOLUME_LIST_HEADER header_;
    bool headerShort_;
};

// Both sides depend on every offset below; a change here breaks the peer.
static_assert(sizeof(PORT_COMMAND) == 8, "PORT_COMMAND size");
static_assert(offsetof(PORT_COMMAND, Command) == 0, "Command offset");
static_assert(offsetof(PORT_COMMAND, Reserved) == 4, "Reserved offset");
static_assert(sizeof(SET_OPTIONS_COMMAND) == SET_OPTIONS_COMMAND_LENGTH, "SET_OPTIONS_COMMAND size");
static_assert(offsetof(SET_OPTIONS_COMMAND, OptionMask) == 8, "OptionMask offset");
static_assert(offsetof(SET_OPTIONS_COMMAND, OptionValue) == 12, "OptionValue offset");

static_assert(sizeof(VERSION_REPLY) == 4, "VERSION_REPLY size");
static_assert(offsetof(VERSION_REPLY, Major) == 0, "Major offset");
static_assert(offsetof(VERSION_REPLY, Minor) == 2, "Minor offset");

static_assert(sizeof(LOG_RECORD) == LOG_RECORD_NAME_OFFSET, "LOG_RECORD fixed part");
static_assert(alignof(LOG_RECORD) == 8, "LOG_RECORD alignment");
static_assert(offsetof(LOG_RECORD, Length) == 0, "Length offset");
static_assert(offsetof(LOG_RECORD, SequenceNumber) == 4, "SequenceNumber offset");
static_assert(offsetof(LOG_RECORD, RecordType) == 8, "RecordType offset");
static_assert(offsetof(LOG_RECORD, NameLength) == 12, "NameLength offset");
static_assert(offsetof(LOG_RECORD, VolumeNameLength) == 16, "VolumeNameLength offset");
static_assert(offsetof(LOG_RECORD, ShareNameLength) == 20, "ShareNameLength offset");
static_assert(offsetof(LOG_RECORD, VolumeDeviceType) == 24, "VolumeDeviceType offset");
static_assert(offsetof(LOG_RECORD, VolumeCharacteristics) == 28, "VolumeCharacteristics offset");
static_assert(offsetof(LOG_RECORD, VolumeFlags) == 32, "VolumeFlags offset");
static_assert(offsetof(LOG_RECORD, VolumeAttached) == 36, "VolumeAttached offset");
static_assert(offsetof(LOG_RECORD, Reserved1) == 40, "reserved word at 40");
static_assert(offsetof(LOG_RECORD, ChangeTime) == 48, "ChangeTime offset");
static_assert(offsetof(LOG_RECORD, FileOp) == 56, "FileOp offset");
static_assert(offsetof(LOG_RECORD, Reserved2) == 60, "reserved word at 60");
static_assert(offsetof(LOG_RECORD, FileSize) == 64, "FileSize offset");
static_assert(offsetof(LOG_RECORD, Reserved3) == 72, "reserved word at 72");
static_assert(offsetof(LOG_RECORD, DeviceObject) == 80, "DeviceObject offset");
static_assert(offsetof(LOG_RECORD, FileObject) == 88, "FileObject offset");
static_assert(offsetof(LOG_RECORD, Transaction) == 96, "Transaction offset");
static_assert(offsetof(LOG_RECORD, ProcessId) == 104, "ProcessId offset");
static_assert(offsetof(LOG_RECORD, ThreadId) == 112, "ThreadId offset");
static_assert(offsetof(LOG_RECORD, Reserved4) == 120, "reserved word at 120");
static_assert(offsetof(LOG_RECORD, Reserved5) == 128, "reserved word at 128");
static_assert(offsetof(LOG_RECORD, IrpFlags) == 132, "IrpFlags offset");
static_assert(offsetof(LOG_RECORD, CallbackFlags) == 136, "CallbackFlags offset");
static_assert(offsetof(LOG_RECORD, Reserved6) == 140, "reserved word at 140");
static_assert(offsetof(LOG_RECORD, MajorFunction) == 144, "MajorFunction offset");
static_assert(offsetof(LOG_RECORD, MinorFunction) == 145, "MinorFunction offset");
static_assert(offsetof(LOG_RECORD, Reserved7) == 146, "reserved bytes at 146");
static_assert(offsetof(LOG_RECORD, Arg1) == 152, "Arg1 offset");
static_assert(offsetof(LOG_RECORD, Arg6) == 192, "Arg6 offset");

static_assert(LogRecordLengthFor(0) == LOG_RECORD_MIN_LENGTH, "smallest record");
static_assert(LogRecordLengthFor(2000) == MAX_LOG_RECORD_LENGTH, "largest record");
static_assert(LogRecordLengthFor(50) == 256, "one-character name under a volume root");

static_assert(sizeof(VOLUME_LIST_HEADER) == 8, "VOLUME_LIST_HEADER size");
static_assert(offsetof(VOLUME_LIST_HEADER, VolumeCount) == 0, "VolumeCount offset");
static_assert(offsetof(VOLUME_LIST_HEADER, EntryCount) == 4, "EntryCount offset");
static_assert(sizeof(VOLUME_ENTRY) == VOLUME_ENTRY_NAME_OFFSET, "VOLUME_ENTRY fixed part");
static_assert(offsetof(VOLUME_ENTRY, EntryLength) == 0, "EntryLength offset");
static_assert(offsetof(VOLUME_ENTRY, DeviceType) == 4, "DeviceType offset");
static_assert(offsetof(VOLUME_ENTRY, DeviceCharacteristics) == 8, "DeviceCharacteristics offset");
static_assert(offsetof(VOLUME_ENTRY, VolumeFlags) == 12, "VolumeFlags offset");
static_assert(offsetof(VOLUME_ENTRY, Attached) == 16, "Attached offset");
static_assert(offsetof(VOLUME_ENTRY, Reserved) == 20, "reserved word at 20");
