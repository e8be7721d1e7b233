#pragma once
#include <cstddef>
#include <cstdint>

// The data protocol: the messages between the Data Manager (module 4) and its client modules
// (the data clients of this server's modules and the modules of linked consoles). Payloads are
// CZBBuffer streams: little-endian, unaligned, a string is a u32 byte count and its bytes, an
// object's binary form begins with its id. Object ids carry their kind: events bit 31, runs
// bit 30, merges bit 29; an owner id names the event, run or merge holding a container.
//
// Subscription: a client sends 0 with a u32 client kind (not used) and the u32 protocol word
// kDataProtocolWord. Every sender of 0 enters the client list and receives every broadcast; it
// is answered 0 with the server's host name when the word matches, else 2 with no payload.
// Every other request is taken only from a listed client whose last hello matched: a client
// of another protocol version must not change the data. Such a client then sends 3 and gets
// the snapshot; 1 takes it out of the client list.
//
// Changes: a client never changes its copy itself. It sends a request under the change's id;
// the Data Manager applies it and announces the result under the same id, by the delivery of
// that id (EDataDelivery). A request that does not decode whole, names an object that does not
// exist or is refused changes nothing and announces nothing; a waiting sender then gets the
// container's no-answer. A start, stop or deletion refused because "Runs.data" cannot take it
// gives that no-answer (its id, marked no answer, empty) also to a sender that did not ask to
// wait, where its answer would have gone (CDataManager::RefuseChange). Changes the Data
// Manager makes itself (cascades, imports, automatic competitors, new passings) go to every
// client with inner id 0.
//
// Catalogue (in: from clients, out: to clients):
//   0   subscribe            in: u32 kind, u32 protocol word    reply: string host name
//   1   unsubscribe          in and out: none
//   2   version refused      reply: none
//   3   all data             in: none                           reply: the snapshot (below)
//   4   backup               in: string folder                  reply: none
//   5   restore              in: string folder, u32 move flag
//   16-18 field added, removed, modified: u32 kind, then definition / u32 index / both
//   32, 48, 64, 80  track, event, run, merge list: out, as in the snapshot
//   33  track added          in: u32 ignored, track after its id; out: track
//   34  track modified       u32 track id, track
//   35-40 timeline and section added, modified, removed: u32 track id, then the object or id
//   49  event added, 50 event modified, 51/52 event subscribe/release (u32 event id)
//   65  run added, 66 run modified, 67-69 range added/modified/removed (u32 run id, ...)
//   70-72 announcement added/modified/removed: i32 owner id (run or merge), announcement or id
//   73/74 run subscribe/release: u32 run id
//   81  merge added, 82 merge modified, 83-85 merge rows added/modified/removed,
//   86/87 merge subscribe/release: u32 merge id
//   98-100 competitors added/modified/removed: i32 owner id, u32 count, competitors or ids
//   112 run passings: i32 run id (-1: u32 first, u32 last record of the passing file)
//   113 passings added: i32, i32 count, passings; 114 passings modified; 115 release
//   116, 117: taken and passed to the passing list
//   128-130 transponder translations; 257-259 championships; 273-275 options (string key, value)
//   288 event groups import (u32 event id, XML text), 289 export (u32 event id)
//   305-307 category added/modified/removed: i32 owner id (event, run or merge), category or id
//
// The snapshot (reply 3), in this order: the field definitions of tracks, events, runs and the
// shared competitor fields (each u32 count and definitions); tracks (u32 count, per track its
// binary form, its timelines and sections each counted); events (u32 count); runs (i32 count,
// per run its binary form and its ranges counted); merges (u32 count); transponder
// translations (i32 count); championships (i32 count); settings (CParameters binary form).
// Competitors, categories and announcements are not in it: a client subscribes to the event,
// run or merge that holds them. A part whose list does not exist is its empty form, a 32-bit 0.

// The protocol word that a client's hello must carry.
constexpr uint32_t kDataProtocolWord = 0x01000000;

enum class EDataDelivery : uint8_t {
  // Nothing is announced (releases, unsubscribe, restore).
  kNone,
  // Answered to the requester only.
  kReply,
  // "R": the announcement, built with the reply constructor, is the reply to the requester and
  // a copy goes to every other client; all carry the request's inner id.
  kReplyAndOthers,
  // "A, tag": to every client, the requester included, with the request's inner id.
  kAllTagged,
  // "A": to every client, the requester included, with inner id 0.
  kAll,
};

struct SDataProtocolEntry {
  uint16_t nId;
  bool bFromClients;  // a client may send it
  bool bToClients;    // the Data Manager sends it
  EDataDelivery eDelivery;
};

// Every id of the protocol, ascending.
const SDataProtocolEntry* GetDataProtocolCatalogue(size_t& nCount);
// The entry of an id, or null when the protocol has none.
const SDataProtocolEntry* FindDataProtocolEntry(uint16_t nId);
