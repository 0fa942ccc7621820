// A UPnP Internet Gateway Device for the port-mapping tests: the root
// description and the WANIPConnection SOAP actions (GetExternalIPAddress,
// AddPortMapping, GetSpecificPortMappingEntry, DeletePortMapping) over
// node:http on 127.0.0.1:0. Each action is reported through `emit`.
//
// Options: {external?: text, failAdd?: [ports], failCheck?: [ports],
//           failDelete?: [ports], lease?: text}
import http from 'node:http';

const SERVICE = 'urn:schemas-upnp-org:service:WANIPConnection:1';

const rootDesc = () => `<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>test gateway</friendlyName>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
<serviceType>${SERVICE}</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
`;

const envelope = (inner) =>
  '<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" ' +
  's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' + inner + '</s:Body></s:Envelope>\r\n';
const answer = (action, fields) =>
  envelope(`<u:${action}Response xmlns:u="${SERVICE}">` +
    Object.entries(fields).map(([k, v]) => `<${k}>${v}</${k}>`).join('') + `</u:${action}Response>`);
const fault = (code, text) =>
  envelope('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>' +
    `<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>${code}</errorCode>` +
    `<errorDescription>${text}</errorDescription></UPnPError></detail></s:Fault>`);

const arg = (body, name) => {
  const m = body.match(new RegExp(`<${name}>([^<]*)</${name}>`));
  return m ? m[1] : (body.includes(`<${name}/>`) || body.includes(`<${name}></${name}>`) ? '' : null);
};

export async function startUpnpIgd(opts, emit) {
  const failAdd = new Set((opts.failAdd ?? []).map(String));
  const failCheck = new Set((opts.failCheck ?? []).map(String));
  const failDelete = new Set((opts.failDelete ?? []).map(String));
  const mappings = new Map();  // "<port>/<proto>" -> fields
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const send = (status, text) => {
        res.writeHead(status, { 'Content-Type': 'text/xml; charset="utf-8"', 'Content-Length': Buffer.byteLength(text),
          Connection: 'close' });
        res.end(text);
      };
      if (req.method === 'GET' && req.url === '/rootDesc.xml') return send(200, rootDesc());
      if (req.method !== 'POST' || req.url !== '/ctl/IPConn') return send(404, '');
      const action = String(req.headers.soapaction ?? '').replace(/"/g, '').split('#')[1];
      const ext = arg(body, 'NewExternalPort');
      const proto = arg(body, 'NewProtocol');
      const key = `${ext}/${proto}`;
      switch (action) {
        case 'GetExternalIPAddress':
          emit({ event: 'upnp-address' });
          return send(200, answer(action, { NewExternalIPAddress: opts.external ?? '203.0.113.7' }));
        case 'AddPortMapping': {
          const m = { ext, proto, internalPort: arg(body, 'NewInternalPort'), client: arg(body, 'NewInternalClient'),
            desc: arg(body, 'NewPortMappingDescription'), lease: arg(body, 'NewLeaseDuration'),
            remote: arg(body, 'NewRemoteHost') };
          const failed = failAdd.has(ext);
          emit({ event: 'upnp-add', ...m, failed });
          if (failed) return send(500, fault(718, 'ConflictInMappingEntry'));
          mappings.set(key, m);
          return send(200, answer(action, {}));
        }
        case 'GetSpecificPortMappingEntry': {
          const m = mappings.get(key);
          const failed = failCheck.has(ext) || !m;
          emit({ event: 'upnp-check', ext, proto, failed });
          if (failed) return send(500, fault(714, 'NoSuchEntryInArray'));
          return send(200, answer(action, { NewInternalPort: m.internalPort, NewInternalClient: m.client,
            NewEnabled: '1', NewPortMappingDescription: m.desc, NewLeaseDuration: opts.lease ?? m.lease }));
        }
        case 'DeletePortMapping': {
          const failed = failDelete.has(ext) || !mappings.has(key);
          emit({ event: 'upnp-delete', ext, proto, failed });
          if (failed) return send(500, fault(714, 'NoSuchEntryInArray'));
          mappings.delete(key);
          return send(200, answer(action, {}));
        }
        default:
          return send(500, fault(401, 'Invalid Action'));
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return { url: `http://127.0.0.1:${port}/rootDesc.xml`, close: () => server.close() };
}
