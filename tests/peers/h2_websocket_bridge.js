// An HTTP/1.1-to-RFC 8441 bridge for WebSocket clients that speak HTTP/1.1 only (the Autobahn
// suite): each client's upgrade becomes an extended CONNECT stream on one h2c connection to the
// server, and the bytes of each side become the other's, untouched. The 101 carries the
// server's subprotocol and extension answers; the server ending its stream ends the client's
// TCP connection, a reset destroys it.
//   node h2_websocket_bridge.js LISTEN_PORT_FILE SERVER_PORT
const http2 = require('http2');
const net = require('net');
const crypto = require('crypto');
const fs = require('fs');

const [portFile, serverPort] = process.argv.slice(2);
const session = http2.connect(`http://127.0.0.1:${serverPort}`);
session.on('error', error => { console.error('bridge: session: ' + error.message); process.exit(1); });
// Without its server the bridge has nothing to do.
session.on('close', () => process.exit(0));

function accept(key) {
    return crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
}

const server = net.createServer(client => {
    client.setNoDelay(true);
    let head = Buffer.alloc(0);
    const onData = chunk => {
        head = Buffer.concat([head, chunk]);
        const end = head.indexOf('\r\n\r\n');
        if (end < 0)
            return;
        client.removeListener('data', onData);
        client.pause();
        const lines = head.subarray(0, end).toString('latin1').split('\r\n');
        const rest = head.subarray(end + 4);
        const path = lines[0].split(' ')[1];
        const fields = {};
        for (const line of lines.slice(1)) {
            const colon = line.indexOf(':');
            fields[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
        }
        const request = {':method': 'CONNECT', ':protocol': 'websocket', ':scheme': 'http',
                         ':path': path, ':authority': fields.host || 'localhost',
                         'sec-websocket-version': fields['sec-websocket-version'] || '13'};
        for (const name of ['sec-websocket-protocol', 'sec-websocket-extensions', 'origin'])
            if (fields[name] !== undefined) request[name] = fields[name];
        const stream = session.request(request, {endStream: false});
        stream.on('response', answer => {
            const status = answer[':status'];
            if (status !== 200) {
                client.end(`HTTP/1.1 ${status} Refused\r\nContent-Length: 0\r\n\r\n`);
                stream.close();
                return;
            }
            let reply = 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n' +
                        `Connection: Upgrade\r\nSec-WebSocket-Accept: ${accept(fields['sec-websocket-key'])}\r\n`;
            for (const name of ['sec-websocket-protocol', 'sec-websocket-extensions'])
                if (answer[name] !== undefined) reply += `${name}: ${answer[name]}\r\n`;
            client.write(reply + '\r\n');
            if (rest.length)
                stream.write(rest);
            client.pipe(stream);
            stream.pipe(client);
            client.resume();
        });
        stream.on('error', () => client.destroy());
        stream.on('close', () => {
            if (stream.rstCode && stream.rstCode !== http2.constants.NGHTTP2_NO_ERROR)
                client.destroy();
            else
                client.end();
        });
        client.on('error', () => stream.close(http2.constants.NGHTTP2_CANCEL));
        client.on('close', () => { if (!stream.closed) stream.close(http2.constants.NGHTTP2_CANCEL); });
    };
    client.on('data', onData);
});
server.listen(0, '127.0.0.1', () => {
    fs.writeFileSync(portFile + '.tmp', String(server.address().port));
    fs.renameSync(portFile + '.tmp', portFile);
});
