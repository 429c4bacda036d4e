import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  InvalidOptionError,
  ListFormatError,
  MAX_SOURCE_ID,
  normalizeSourceId,
  parseListLine,
  parseListOutput,
  sameSourceId,
  sourceIdToBigInt,
  thumbnailJpeg,
} from '../src/index';
import { JsonNumber, parseJsonLossless } from '../src/json';

const item = (fields: Record<string, string>): string => {
  const base: Record<string, string> = {
    id: '7',
    kind: '"window"',
    title: '"T"',
    app: '"A"',
    width: '640',
    height: '480',
    thumb: '""',
    ...fields,
  };
  return `{${Object.entries(base)
    .map(([k, v]) => `"${k}":${v}`)
    .join(',')}}`;
};
const okLine = (...items: string[]): string =>
  `{"ok":true,"permissionDenied":false,"error":"","sources":[${items.join(',')}]}\n`;

describe('parseListLine', () => {
  test('keeps identifiers up to 2^64-1 exactly, as decimal text', () => {
    const r = parseListLine(okLine(item({ id: '18446744073709551615' }), item({ id: '9007199254740993' }), item({ id: '0' })));
    assert.ok(r.ok);
    assert.deepEqual(
      r.sources.map((s) => s.id),
      ['18446744073709551615', '9007199254740993', '0'],
    );
    assert.equal(sourceIdToBigInt(r.sources[0]), MAX_SOURCE_ID);
    assert.equal(sourceIdToBigInt(r.sources[1].id), 9007199254740993n);
  });

  test('reads every member of an item', () => {
    const thumb = '"data:image/jpeg;base64,/9j/4AA="';
    const r = parseListLine(
      okLine(
        item({ id: '60', kind: '"display"', title: '"Display 1"', app: '""', width: '1920', height: '1080', thumb }),
        item({ title: '"a \\"quoted\\"\\ttab\\nline \\\\ back \\u0001 é 日本 \\ud83d\\udc18"', app: '"Grüße"', width: '-3' }),
      ),
    );
    assert.deepEqual(r, {
      ok: true,
      permissionDenied: false,
      error: '',
      sources: [
        { id: '60', kind: 'display', title: 'Display 1', app: '', width: 1920, height: 1080, thumb: 'data:image/jpeg;base64,/9j/4AA=' },
        { id: '7', kind: 'window', title: 'a "quoted"\ttab\nline \\ back \u0001 é 日本 🐘', app: 'Grüße', width: -3, height: 480, thumb: '' },
      ],
    });
    assert.deepEqual([...(thumbnailJpeg(r.sources[0]) ?? [])], [0xff, 0xd8, 0xff, 0xe0, 0x00]);
    assert.equal(thumbnailJpeg(r.sources[1]), null);
  });

  test('an empty list, and the failure shapes', () => {
    assert.deepEqual(parseListLine(okLine()), { ok: true, permissionDenied: false, error: '', sources: [] });
    assert.deepEqual(parseListLine('{"ok":false,"permissionDenied":true,"error":"permission_denied","sources":[]}\n'), {
      ok: false,
      permissionDenied: true,
      error: 'permission_denied',
      sources: [],
    });
    assert.deepEqual(parseListLine('{"ok":false,"permissionDenied":false,"error":"encode_failed","sources":[]}\n'), {
      ok: false,
      permissionDenied: false,
      error: 'encode_failed',
      sources: [],
    });
  });

  test('ignores members it does not know', () => {
    const r = parseListLine('{"ok":true,"permissionDenied":false,"error":"","sources":[],"extra":{"a":[1,2.5e3,null]}}\n');
    assert.deepEqual(r.sources, []);
  });

  const bad: [string, string, RegExp][] = [
    ['no output', '', /no output/],
    ['no line feed', okLine().trimEnd(), /no line feed/],
    ['two lines', okLine() + okLine(), /more than one line/],
    ['a blank line after', okLine() + '\n', /more than one line/],
    ['not JSON', 'permission_denied\n', /invalid JSON/],
    ['trailing text', okLine().trimEnd() + 'x\n', /invalid JSON/],
    ['an array', '[]\n', /not an object/],
    ['missing ok', '{"permissionDenied":false,"error":"","sources":[]}\n', /"ok"/],
    ['ok as text', '{"ok":"true","permissionDenied":false,"error":"","sources":[]}\n', /"ok"/],
    ['missing sources', '{"ok":true,"permissionDenied":false,"error":""}\n', /"sources"/],
    ['sources null', '{"ok":true,"permissionDenied":false,"error":"","sources":null}\n', /"sources"/],
    ['error as number', '{"ok":false,"permissionDenied":false,"error":5,"sources":[]}\n', /"error"/],
    ['ok with permissionDenied', '{"ok":true,"permissionDenied":true,"error":"","sources":[]}\n', /both true/],
    ['ok with an error', '{"ok":true,"permissionDenied":false,"error":"x","sources":[]}\n', /"error" is not empty/],
    ['failure with sources', `{"ok":false,"permissionDenied":false,"error":"x","sources":[${item({})}]}\n`, /not empty/],
    ['id 2^64', okLine(item({ id: '18446744073709551616' })), /unsigned 64-bit/],
    ['id negative', okLine(item({ id: '-1' })), /unsigned 64-bit/],
    ['id with leading zero', okLine(item({ id: '07' })), /invalid JSON/],
    ['id as text', okLine(item({ id: '"7"' })), /unsigned 64-bit/],
    ['id with fraction', okLine(item({ id: '7.0' })), /unsigned 64-bit/],
    ['id with exponent', okLine(item({ id: '7e2' })), /unsigned 64-bit/],
    ['id of 21 digits', okLine(item({ id: '100000000000000000000' })), /unsigned 64-bit/],
    ['unknown kind', okLine(item({ kind: '"screen"' })), /"kind"/],
    ['width with fraction', okLine(item({ width: '1.5' })), /"width"/],
    ['height too large to be exact', okLine(item({ height: '9007199254740993' })), /out of range/],
    ['missing title', okLine(item({}).replace('"title":"T",', '')), /"title"/],
    ['thumb of another type', okLine(item({ thumb: '"data:image/png;base64,AAAA"' })), /"thumb"/],
    ['thumb not base64', okLine(item({ thumb: '"data:image/jpeg;base64,@@"' })), /"thumb"/],
    ['duplicate member', '{"ok":true,"ok":true,"permissionDenied":false,"error":"","sources":[]}\n', /duplicate/],
    ['raw control character', okLine(item({ title: '"a\u0001b"' })), /invalid JSON/],
    ['bad escape', okLine(item({ title: '"a\\qb"' })), /invalid JSON/],
    ['unterminated string', '{"ok":true,"permissionDenied":false,"error":"\n', /invalid JSON/],
  ];
  for (const [name, text, pattern] of bad) {
    test(`refuses ${name}`, () => {
      assert.throws(
        () => parseListLine(text),
        (e: unknown) => e instanceof ListFormatError && pattern.test(e.message) && e.code === 'list_malformed',
      );
    });
  }

  test('refuses output that is not UTF-8', () => {
    const bytes = Buffer.concat([Buffer.from(okLine(item({ title: '"ab"' })).slice(0, 70)), Buffer.from([0xc3, 0x28])]);
    assert.throws(() => parseListOutput(bytes), /not valid UTF-8/);
    const good = Buffer.from(okLine(item({ title: '"日本"' })));
    const r = parseListOutput(good);
    assert.ok(r.ok && r.sources[0].title === '日本');
  });
});

describe('parseJsonLossless', () => {
  test('agrees with JSON.parse on everything but numbers', () => {
    const docs = [
      { a: 'x', b: [true, false, null, 'y\u2028z'], c: { d: '', e: '\\"\u0000' } },
      ['', [], {}, [[[]]], 'é"\\/'],
      { 'key with "quote"': { nested: ['\ud83d\ude00'] } },
    ];
    for (const d of docs) {
      const text = JSON.stringify(d);
      assert.deepEqual(JSON.parse(JSON.stringify(parseJsonLossless(text))), JSON.parse(text));
      assert.deepEqual(parseJsonLossless(JSON.stringify(d, null, 2)), parseJsonLossless(text), 'whitespace between tokens');
    }
  });

  test('keeps the text of numbers', () => {
    const v = parseJsonLossless('[0,-0,12345678901234567890123,1.5e-300,2E+5]') as JsonNumber[];
    assert.deepEqual(v.map((n) => n.text), ['0', '-0', '12345678901234567890123', '1.5e-300', '2E+5']);
  });

  for (const text of ['01', '1.', '.5', '+1', '-', '1e', '--1', 'tru', 'nul', '[1,]', '{"a":1,}', '{"a"}', '[', '"\\u12"', '{1:2}', 'NaN']) {
    test(`refuses ${text}`, () => assert.throws(() => parseJsonLossless(text)));
  }

  test('refuses absurd nesting rather than overflowing the stack', () => {
    assert.throws(() => parseJsonLossless('['.repeat(100000) + ']'.repeat(100000)), /nesting too deep/);
  });
});

describe('source ids', () => {
  test('accepts text, bigint and safe numbers, and writes canonical decimal', () => {
    assert.equal(normalizeSourceId('18446744073709551615'), '18446744073709551615');
    assert.equal(normalizeSourceId('007'), '7');
    assert.equal(normalizeSourceId(MAX_SOURCE_ID), '18446744073709551615');
    assert.equal(normalizeSourceId(0), '0');
    assert.equal(normalizeSourceId(4294967296), '4294967296');
    assert.ok(sameSourceId('42', 42n) && sameSourceId(42, '042') && !sameSourceId('42', '43'));
  });

  const refused: [string, unknown][] = [
    ['empty text', ''],
    ['a sign', '+5'],
    ['a minus', '-5'],
    ['spaces', ' 5'],
    ['hex', '0x10'],
    ['a fraction', '1.0'],
    ['an exponent', '1e3'],
    ['a shell metacharacter', '5;rm -rf /'],
    ['2^64 as text', '18446744073709551616'],
    ['2^64 as bigint', 1n << 64n],
    ['a negative bigint', -1n],
    ['a negative number', -1],
    ['a fraction number', 1.5],
    ['an unsafe number', 2 ** 53],
    ['NaN', NaN],
    ['null', null],
  ];
  for (const [name, value] of refused) {
    test(`refuses ${name}`, () => {
      assert.throws(
        () => normalizeSourceId(value as string),
        (e: unknown) => e instanceof InvalidOptionError && e.option === 'id',
      );
    });
  }
});
