// Copies the two typefaces from the installed npm packages into fonts/, under the file names the
// page asks for. Run by `npm ci` (postinstall); the bundle never fetches anything at run time.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const here = path.join(__dirname, '..');
const faces = [
    // General Sans has no free source; Inter is served under the family name the tokens use.
    [
        '@fontsource-variable/inter/files/inter-latin-wght-normal.woff2',
        'GeneralSans-Variable.woff2'
    ],
    [
        '@fontsource-variable/archivo/files/archivo-latin-wght-normal.woff2',
        'Archivo-Variable.woff2'
    ],
];

fs.mkdirSync(path.join(here, 'fonts'), {recursive: true});
for (const [from, to] of faces) {
    fs.copyFileSync(path.join(here, 'node_modules', from), path.join(here, 'fonts', to));
}
