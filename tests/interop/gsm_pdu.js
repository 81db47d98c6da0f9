// TPDUs made and read by the independently written npm package "node-pdu".
//   node gsm_pdu.js make         one line per fixture: name, TPDU hex (no
//                                service centre), originator, text octets
//                                as hex (GSM codes or UTF-16BE), header hex
//   node gsm_pdu.js parse <hex>  the fields node-pdu reads from a TPDU
//                                given with a service-centre octet, as
//                                key=value lines
'use strict';
const pdu = require('node-pdu');

const sent = new Date(Date.UTC(2026, 0, 2, 3, 4, 5));

function deliverParts(address, text) {
    const d = new pdu.Deliver(address, text, { serviceCenterTimeStamp: new pdu.utils.SCTS(sent) });
    return d.getParts().map((p) => ({ hex: p.toString(d), part: p }));
}

function gsmHex(text) {
    return Buffer.from(text, 'latin1').toString('hex').toUpperCase();
}

function ucs2Hex(text) {
    return Buffer.from(text, 'utf16le').swap16().toString('hex').toUpperCase();
}

function line(name, hex, address, textHex, header) {
    // node-pdu writes an empty service-centre field first: drop it.
    process.stdout.write([name, hex.substring(2), address, textHex, header].join('\t') + '\n');
}

function make() {
    const long = 'abcdefghij'.repeat(17);
    const parts = deliverParts('+4917612345678', long);
    parts.forEach((p, i) => {
        line('concat7-' + (i + 1), p.hex, '4917612345678', gsmHex(p.part.text), p.part.header.toString());
    });
    const six = new pdu.utils.Header([{ type: 0, dataHex: 'A30201' }]);
    const d6 = new pdu.Deliver('+4917612345678', 'Hello world', { serviceCenterTimeStamp: new pdu.utils.SCTS(sent) });
    d6.type.setUserDataHeader(1);
    // Seven header septets, then the text after one fill bit.
    const text6 = pdu.utils.Helper.encode7Bit('Hello world', 1);
    const part6 = new pdu.utils.Part(text6.result, 7 + 11, 'Hello world', six);
    line('concat6', part6.toString(d6), '4917612345678', gsmHex('Hello world'), six.toString());
    const u = deliverParts('+4917612345678', 'Grüße 😀');
    line('ucs2', u[0].hex, '4917612345678', ucs2Hex('Grüße 😀'), '');
    const a = deliverParts('Zek Test', 'Hi there');
    line('alphanumeric', a[0].hex, null, gsmHex('Hi there'), '');
}

function parse(hex) {
    const p = pdu.parse(hex);
    const out = {
        type: p instanceof pdu.Submit ? 'Submit' : p instanceof pdu.Deliver ? 'Deliver' : 'Report',
        address: p.address.phone,
        ton: p.address.type.type,
        npi: p.address.type.plan,
        text: p.data ? p.data.getText() : '',
        udhi: p.type.userDataHeader,
        srr: p.type.statusReportRequest || 0,
        replypath: p.type.replyPath,
    };
    const parts = p.data ? p.data.parts : [];
    if (parts.length > 0 && parts[0].header) {
        const h = parts[0].header;
        out.ref = h.getPointer();
        out.segments = h.getSegments();
        out.current = h.getCurrent();
    }
    for (const [k, v] of Object.entries(out))
        process.stdout.write(k + '=' + v + '\n');
}

if (process.argv[2] === 'make')
    make();
else if (process.argv[2] === 'parse')
    parse(process.argv[3]);
else
    process.exit(2);
