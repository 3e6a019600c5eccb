// Draws the two wordmark images (brand/orvel-lockup-cream@2x.png and @3x.png): "ORVEL" set in
// Archivo, cream on a transparent ground, as 8-bit palette PNGs whose entries differ only in alpha.
// Run by hand (node tools/wordmark.js) after `npm ci`; the images are kept in the repository.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const {launch} = require('../tests/harness');

const CREAM = [244, 237, 227];
const SIZES = [
    ['orvel-lockup-cream@2x.png', 132, 24],
    ['orvel-lockup-cream@3x.png', 196, 36],
];

function crc32(buf) {
    let c = ~0;
    for (const b of buf) {
        c ^= b;
        for (let k = 0; k < 8; k++)
            c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
    }
    return ~c >>> 0;
}

function chunk(type, data) {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
}

function palettePng(width, height, alpha) {
    const ihdr = Buffer.alloc(13);
    ihdr.writeUInt32BE(width, 0);
    ihdr.writeUInt32BE(height, 4);
    ihdr[8] = 8;  // bit depth
    ihdr[9] = 3;  // palette
    const plte = Buffer.alloc(256 * 3);
    const trns = Buffer.alloc(256);
    for (let i = 0; i < 256; i++) {
        plte.set(CREAM, i * 3);
        trns[i] = i;
    }
    const rows = Buffer.alloc((width + 1) * height);
    for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++)
            rows[y * (width + 1) + 1 + x] = alpha[y * width + x];
    }
    return Buffer.concat([
        Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
        chunk('IHDR', ihdr),
        chunk('PLTE', plte),
        chunk('tRNS', trns),
        chunk('IDAT', zlib.deflateSync(rows, {level: 9})),
        chunk('IEND', Buffer.alloc(0)),
    ]);
}

(async () => {
    const browser = await launch();
    const page = await browser.newPage();
    const font = fs.readFileSync(path.join(__dirname, '..', 'fonts', 'Archivo-Variable.woff2'))
                     .toString('base64');
    for (const [file, width, height] of SIZES) {
        const alpha = await page.evaluate(async ([font, width, height]) => {
            const face = new FontFace(
                'Archivo', 'url(data:font/woff2;base64,' + font + ')', {weight: '100 900'});
            await face.load();
            document.fonts.add(face);
            const c = document.createElement('canvas');
            c.width = width;
            c.height = height;
            const g = c.getContext('2d');
            let px = height;
            const fit = () => {
                g.font = '800 ' + px + 'px Archivo';
                g.letterSpacing = px * 0.06 + 'px';
                return g.measureText('ORVEL');
            };
            let m = fit();
            while ((m.width > width || m.actualBoundingBoxAscent > height * 0.92) && px > 4) {
                px -= 0.25;
                m = fit();
            }
            g.fillStyle = '#fff';
            g.textBaseline = 'alphabetic';
            const top = (height - m.actualBoundingBoxAscent) / 2;
            g.fillText(
                'ORVEL', Math.ceil(m.actualBoundingBoxLeft) + 1, top + m.actualBoundingBoxAscent);
            const d = g.getImageData(0, 0, width, height).data;
            const a = [];
            for (let i = 3; i < d.length; i += 4)
                a.push(d[i]);
            return a;
        }, [font, width, height]);
        fs.mkdirSync(path.join(__dirname, '..', 'brand'), {recursive: true});
        fs.writeFileSync(
            path.join(__dirname, '..', 'brand', file),
            palettePng(width, height, Buffer.from(alpha)));
    }
    await browser.close();
})();
