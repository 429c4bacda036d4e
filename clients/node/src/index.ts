/**
 * Client for the vesk-capture helper: `listSources()` runs `vesk-capture
 * list`; `startStream()` runs `vesk-capture stream` and turns its packets
 * into 'frame' (JPEG) and 'audio' (Float32Array) events.
 */
export {
  InvalidOptionError,
  ListExitError,
  ListFormatError,
  ListTimeoutError,
  PacketFormatError,
  SpawnError,
  StreamProtocolError,
  VeskCaptureError,
} from './errors';
export { endReasonFor, StreamEndedError } from './end';
export type { EndFacts, EndInfo, EndReason, SourceKind } from './end';
export { audioSelectionValue, extensionEnvironment, THUMBNAIL_LIMITS, thumbnailSizeValue } from './extensions';
export type { AudioSelection } from './extensions';
export { MAX_SOURCE_ID, normalizeSourceId, sameSourceId, sourceIdToBigInt } from './ids';
export type { SourceId } from './ids';
export { DEFAULT_LIST_TIMEOUT_MS, listSources, parseListLine, parseListOutput, thumbnailJpeg } from './list';
export type { ListFailure, ListOptions, ListResponse, ListSuccess, SourceItem } from './list';
export {
  AUDIO_CHANNELS,
  AUDIO_FRAME_BYTES,
  AUDIO_SAMPLE_RATE,
  audioSamples,
  DEFAULT_MAX_PAYLOAD_BYTES,
  PACKET_AUDIO,
  PACKET_HEADER_BYTES,
  PACKET_STATISTICS,
  PACKET_TIMESTAMP,
  PACKET_VIDEO,
  PacketParser,
  STATISTICS_BYTES,
  statisticsCounts,
  TIMESTAMP_BYTES,
  timestampMicros,
} from './packets';
export type { Packet, PacketParserOptions, StreamStatistics } from './packets';
export {
  DEFAULT_STOP_TIMEOUT_MS,
  parseReadyLine,
  startStream,
  STREAM_LIMITS,
  StreamHandle,
  streamArguments,
} from './stream';
export type {
  AudioBlock,
  Frame,
  FramesOptions,
  ReadyInfo,
  StatsEvent,
  StreamEvents,
  StreamOptions,
  StreamStartOptions,
} from './stream';
