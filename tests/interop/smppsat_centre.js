// A message centre of the npm package "smpp" for conversations through
// source-address pools: listens on a loopback port it prints as
// "port <n>", accepts every bind ("bound <command>"), answers each
// submit_sm with the id S<n> and prints "got submit_sm src=<addr>
// dest=<addr> text=<text>". A reply is asked for by writing a file
// "reply-<name>" into the directory of argv[2], holding the JSON object
// {"source_addr", "destination_addr", "text"}: the centre sends it as
// deliver_sm on the last bound session, deletes the file and prints
// "reply <name> answered <command_status>".
'use strict';
const fs = require('fs');
const path = require('path');
const smpp = require('smpp');

const dir = process.argv[2];
let count = 0;
let current = null;
setTimeout(() => { console.log('timeout'); process.exit(2); }, 300000).unref();

function sendReplies() {
    if (current !== null) {
        for (const name of fs.readdirSync(dir).filter((n) => n.startsWith('reply-')).sort()) {
            const file = path.join(dir, name);
            const reply = JSON.parse(fs.readFileSync(file, 'utf8'));
            fs.unlinkSync(file);
            current.deliver_sm({
                source_addr: reply.source_addr, destination_addr: reply.destination_addr,
                short_message: reply.text,
            }, (resp) => console.log('reply ' + name.slice(6) + ' answered ' + resp.command_status));
        }
    }
    setTimeout(sendReplies, 20);
}

const server = smpp.createServer((session) => {
    for (const cmd of ['bind_transceiver', 'bind_transmitter', 'bind_receiver']) {
        session.on(cmd, (pdu) => {
            console.log('bound ' + cmd);
            session.send(pdu.response({ system_id: 'npmsmsc' }));
            current = session;
        });
    }
    session.on('submit_sm', (pdu) => {
        const id = 'S' + (++count);
        const text = pdu.short_message && pdu.short_message.message !== undefined
            ? pdu.short_message.message : String(pdu.short_message || '');
        console.log(['got submit_sm', 'src=' + pdu.source_addr, 'dest=' + pdu.destination_addr,
            'text=' + text].join(' '));
        session.send(pdu.response({ message_id: id }));
    });
    session.on('enquire_link', (pdu) => session.send(pdu.response()));
    session.on('unbind', (pdu) => session.send(pdu.response(), () => session.close()));
    session.on('error', () => {});
    session.on('close', () => {
        if (current === session)
            current = null;
        console.log('closed');
    });
});
server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));
sendReplies();
