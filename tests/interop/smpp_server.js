// A message centre of the npm package "smpp" for one session: listens on a
// loopback port it prints as "port <n>", answers binds with the status of
// argv[2], and prints each request it gets with its fields:
// "got <command> <field>=<value> ...".
'use strict';
const smpp = require('smpp');

const bindStatus = Number(process.argv[2] || 0);
setTimeout(() => { console.log('timeout'); process.exit(2); }, 15000).unref();

function show(pdu, fields) {
    console.log(['got', pdu.command].concat(fields.map((f) => f + '=' + pdu[f])).join(' '));
}

const server = smpp.createServer((session) => {
    const bindFields = ['system_id', 'password', 'system_type', 'interface_version', 'addr_ton', 'addr_npi',
        'address_range'];
    for (const cmd of ['bind_transceiver', 'bind_transmitter', 'bind_receiver']) {
        session.on(cmd, (pdu) => {
            show(pdu, bindFields);
            session.send(pdu.response({ command_status: bindStatus, system_id: 'npmsmsc' }));
        });
    }
    session.on('enquire_link', (pdu) => {
        show(pdu, []);
        session.send(pdu.response());
    });
    session.on('unbind', (pdu) => {
        show(pdu, []);
        session.send(pdu.response(), () => session.close());
    });
    session.on('close', () => { console.log('closed'); server.close(); });
});
server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));
