/* The C interface from a C program: creation by class ID, ProgID and class object, late-bound calls with
 * by-reference write-back, the standard errors, events into a host sink, a TCP put in clear and with TLS,
 * the data transfers of a mailbox listed and dropped, and self-registration. Usage: c_abi_test CERT_FOLDER
 * MAILBOX (certificates of tests/make_test_certs.sh; the Maildir of the e-mail program "HQ"); the registry
 * is the one SWMAIL_REGISTRY names. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "swmail/swmail.h"

/* Drives the library's C interface in one process and counts failed checks instead of stopping at
   the first, so one run reports them all. Members are reached late-bound: a name is looked up for
   its dispatch identifier, then invoked with an array of variants that also carries by-reference
   results back. Events and settings run the other way, through tables of host callbacks that the
   library calls. The sections share this counter, and main turns it into the exit status.
   Registration comes last and expects the library to be unloadable, so earlier sections must have
   released their objects. */
static int failures = 0;

/* The condition is evaluated once and a failure does not leave the function, so a caller that
   needs a valid pointer must still test it. The last error printed may stem from an earlier call
   when the condition itself calls nothing in the library. */
#define CHECK(cond)                                                                                     \
  do {                                                                                                  \
    if (!(cond)) {                                                                                      \
      fprintf(stderr, "%s:%d: failed: %s (last error %d %s: %s)\n", __FILE__, __LINE__, #cond,          \
              swmail_last_error_number(), swmail_last_error_source(), swmail_last_error_description()); \
      ++failures;                                                                                       \
    }                                                                                                   \
  } while (0)

/* A failed lookup is counted here and normally yields 0, with which the caller still goes on to
   invoke. */
static int32_t id_of(swmail_object* object, const char* name) {
  int32_t dispid = 0;
  CHECK(swmail_get_id_of_name(object, name, &dispid) == SWMAIL_S_OK);
  return dispid;
}

/* The caller keeps ownership of `args` and clears them, because written-back values arrive there.
   An unknown name counts as a failure in id_of even if the caller expects an error status, so
   tests of unknown names call the lookup directly. */
static swmail_status call(swmail_object* object, const char* name, uint16_t flags, swmail_variant* args,
                          size_t count, swmail_variant* result) {
  return swmail_invoke(object, id_of(object, name), flags, args, count, result);
}

static void put_string(swmail_object* object, const char* name, const char* text) {
  swmail_variant value;
  swmail_variant_init(&value);
  swmail_variant_set_string(&value, text);
  CHECK(call(object, name, SWMAIL_PROPERTYPUT, &value, 1, NULL) == SWMAIL_S_OK);
  swmail_variant_clear(&value);
}

/* Only SWMAIL_VT_BOOL selects the boolean setter; every other `vt` is sent as a 32-bit integer. */
static void put_number(swmail_object* object, const char* name, int32_t number, uint16_t vt) {
  swmail_variant value;
  swmail_variant_init(&value);
  if (vt == SWMAIL_VT_BOOL)
    swmail_variant_set_bool(&value, number);
  else
    swmail_variant_set_i4(&value, number);
  CHECK(call(object, name, SWMAIL_PROPERTYPUT, &value, 1, NULL) == SWMAIL_S_OK);
}

/* One variant goes through both directions: Process replaces the 4096 original bytes with the
   packed ones, and the second call unpacks those in place. */
static void compression_round_trip(void) {
  swmail_object* zip = NULL;
  CHECK(swmail_create("{62F5E114-FCAC-43B3-87EA-8D4EADBF459E}", &zip) == SWMAIL_S_OK);
  if (!zip)
    return;
  char original[4096];
  /* A run of one repeated byte packs well, so the smaller size checked below is certain to be
     reachable. */
  memset(original, 'z', sizeof original);
  swmail_variant data, result;
  swmail_variant_init(&data);
  swmail_variant_init(&result);
  swmail_variant_set_bytes(&data, original, sizeof original);
  /* The capitals are deliberate: member names must be found whatever their case, as the later call
     with "Process" shows. */
  CHECK(call(zip, "PROCESS", SWMAIL_METHOD, &data, 1, &result) == SWMAIL_S_OK);
  /* A true boolean reads back as -1, not 1, so a comparison with 1 would fail. */
  CHECK(result.vt == SWMAIL_VT_BOOL && result.i4 == -1);
  CHECK(data.vt == SWMAIL_VT_BYTES && data.size < sizeof original);
  /* With ZipMethod at 1, Process unpacks; the call above relied on the default, which packs. */
  put_number(zip, "ZipMethod", 1, SWMAIL_VT_I4);
  CHECK(call(zip, "Process", SWMAIL_METHOD, &data, 1, &result) == SWMAIL_S_OK);
  CHECK(data.size == sizeof original && memcmp(data.data, original, sizeof original) == 0);

  /* The standard errors, with the last error set. */
  int32_t dispid = 0;
  CHECK(swmail_get_id_of_name(zip, "Squeeze", &dispid) == SWMAIL_DISP_E_UNKNOWNNAME);
  /* The name resolves, so the error comes from the invocation: Process needs its one argument, and
     the description must name the member. */
  CHECK(call(zip, "Process", SWMAIL_METHOD, NULL, 0, &result) == SWMAIL_DISP_E_BADPARAMCOUNT);
  CHECK(strstr(swmail_last_error_description(), "Process") != NULL);
  swmail_variant text;
  swmail_variant_init(&text);
  swmail_variant_set_string(&text, "not bytes");
  CHECK(call(zip, "Process", SWMAIL_METHOD, &text, 1, &result) == SWMAIL_DISP_E_TYPEMISMATCH);
  /* ErrorText is found by name but has no put, which is reported as a missing member rather than
     an unknown name. */
  CHECK(call(zip, "ErrorText", SWMAIL_PROPERTYPUT, &text, 1, NULL) == SWMAIL_DISP_E_MEMBERNOTFOUND);
  swmail_variant_clear(&text);
  swmail_variant_clear(&data);
  swmail_variant_clear(&result);
  CHECK(swmail_release(zip) == SWMAIL_S_OK);

  /* A setter given no variant does nothing. */
  swmail_variant_set_i2(NULL, 1);
  swmail_variant_set_i4(NULL, 1);
  swmail_variant_set_r8(NULL, 1.0);
  swmail_variant_set_bool(NULL, 1);
  swmail_variant_set_object(NULL, NULL);
  /* Unlike the setters above, this one returns a status, so the null variant is reported. */
  CHECK(swmail_variant_set_string(NULL, "x") == SWMAIL_E_POINTER);

  swmail_object* client = NULL;
  CHECK(swmail_create("{FF79E6C8-B5B1-49FA-9DE5-73DA08F98A86}", &client) == SWMAIL_S_OK);
  swmail_variant zero;
  swmail_variant_init(&zero);
  swmail_variant_set_i4(&zero, 0);
  /* Zero lies below the accepted minimum, so the put raises an exception status with error number
     5 and a description. */
  CHECK(call(client, "IdleTimeout", SWMAIL_PROPERTYPUT, &zero, 1, NULL) == SWMAIL_DISP_E_EXCEPTION);
  CHECK(swmail_last_error_number() == 5 && swmail_last_error_description()[0] != '\0');
  swmail_release(client);
}

/* A sink for the server's events: accepts every connection and keeps what was put. */
struct server_sink {
  int requests;
  /* Also serves as the signal that OnSink has run: put() waits until it is nonzero, so its payload
     must not be empty. */
  size_t sunk;
  char first;
};

/* Answers are given by changing `args` in place. Events without a branch here still return
   success, since a failure status would tell the library that the handler failed. */
static swmail_status sink_invoke(void* self, int32_t dispid, uint16_t flags, swmail_variant* args,
                                 size_t count, swmail_variant* result) {
  struct server_sink* sink = (struct server_sink*)self;
  (void)flags;
  (void)result;
  if (dispid == 4 && count == 1) { /* OnConnectRequest(booAccept) */
    /* The flag arrives as false, so a connection is accepted only because the handler sets it. */
    CHECK(args[0].vt == SWMAIL_VT_BOOL && args[0].i4 == 0);
    ++sink->requests;
    swmail_variant_set_bool(&args[0], 1);
  } else if (dispid == 2 && count == 1 && args[0].vt == SWMAIL_VT_BYTES) { /* OnSink(bytData) */
    /* Only the size and first byte are copied; no pointer into the event's variant outlives the
       handler. */
    sink->sunk = args[0].size;
    sink->first = args[0].size ? ((char*)args[0].data)[0] : 0;
  } else if (dispid == 1) {
    fprintf(stderr, "server OnError: %s\n", (const char*)args[0].data);
  }
  return SWMAIL_S_OK;
}

/* Events arrive by dispatch identifier, so the name lookup slot stays NULL. */
static const swmail_host_vtable sink_vtable = {NULL, sink_invoke, NULL};

/* Client and server share this thread, so the server's events run while SendTo is still in
   progress. The payload is 'C' in clear and 'T' with TLS, which lets the sink's first byte tell
   the runs apart. */
static void put(const char* certs, int tls) {
  swmail_object* server = NULL;
  swmail_object* client = NULL;
  CHECK(swmail_create("{0A2412A2-E214-48F2-AF06-735E7A2D242E}", &server) == SWMAIL_S_OK);
  CHECK(swmail_create("{FF79E6C8-B5B1-49FA-9DE5-73DA08F98A86}", &client) == SWMAIL_S_OK);
  if (!server || !client)
    return;
  /* The host object keeps this stack address, so the sink must be unadvised and released before
     the function returns. */
  struct server_sink state = {0, 0, 0};
  swmail_object* sink = swmail_host_object(&sink_vtable, &state);
  uint32_t cookie = 0;
  /* Advised before listening starts, so that the first connection request already finds its
     handler. */
  CHECK(swmail_advise(server, sink, &cookie) == SWMAIL_S_OK);
  put_string(server, "BindAddress", "127.0.0.1");
  char path[4096];
  /* The server gets its certificate chain and key, the client the CA file to check them against;
     both ends must switch TLS on. */
  if (tls) {
    snprintf(path, sizeof path, "%s/server.pem", certs);
    put_string(server, "TlsCertificateChainFile", path);
    snprintf(path, sizeof path, "%s/server.key", certs);
    put_string(server, "TlsPrivateKeyFile", path);
    put_number(server, "UseTls", 1, SWMAIL_VT_BOOL);
    snprintf(path, sizeof path, "%s/ca.pem", certs);
    put_string(client, "TlsCaFile", path);
    put_number(client, "UseTls", 1, SWMAIL_VT_BOOL);
  }
  swmail_variant listen[3];
  for (int i = 0; i < 3; ++i)
    swmail_variant_init(&listen[i]);
  /* Port 0 lets the system pick a free port, which LocalPort reports afterwards for the client to
     use. */
  swmail_variant_set_i4(&listen[0], 0);
  swmail_variant_set_string(&listen[1], "client-id");
  swmail_variant_set_string(&listen[2], "server-id");
  CHECK(call(server, "StartListening", SWMAIL_METHOD, listen, 3, NULL) == SWMAIL_S_OK);
  swmail_variant port;
  swmail_variant_init(&port);
  CHECK(call(server, "LocalPort", SWMAIL_PROPERTYGET, NULL, 0, &port) == SWMAIL_S_OK);
  CHECK(port.vt == SWMAIL_VT_I4 && port.i4 > 0);

  swmail_variant args[5], result;
  for (int i = 0; i < 5; ++i)
    swmail_variant_init(&args[i]);
  swmail_variant_init(&result);
  char payload[100000];
  memset(payload, tls ? 'T' : 'C', sizeof payload);
  swmail_variant_set_bytes(&args[0], payload, sizeof payload);
  swmail_variant_set_string(&args[1], "localhost");
  swmail_variant_set_i4(&args[2], port.i4);
  swmail_variant_set_string(&args[3], "client-id");
  swmail_variant_set_string(&args[4], "server-id");
  CHECK(call(client, "SendTo", SWMAIL_METHOD, args, 5, &result) == SWMAIL_S_OK);
  CHECK(result.vt == SWMAIL_VT_BOOL && result.i4 == -1);
  /* SendTo may return before OnSink has been raised. The loop keeps events running, and its limit
     of 100 turns makes a lost put fail the checks below instead of hanging. */
  for (int i = 0; i < 100 && state.sunk == 0; ++i)
    swmail_run_until(50);
  CHECK(state.requests == 1);
  CHECK(state.sunk == sizeof payload && state.first == (tls ? 'T' : 'C'));

  CHECK(swmail_unadvise(server, cookie) == SWMAIL_S_OK);
  /* A cookie is good for one unadvise; using it again is an invalid argument. */
  CHECK(swmail_unadvise(server, cookie) == SWMAIL_E_INVALIDARG);
  for (int i = 0; i < 5; ++i)
    swmail_variant_clear(&args[i]);
  for (int i = 0; i < 3; ++i)
    swmail_variant_clear(&listen[i]);
  swmail_release(sink);
  swmail_release(client);
  swmail_release(server);
}

/* The host's settings for the e-mail program "HQ": host objects over one table that answers EmailSettings
 * (with another such object), UseDirectInternet and MailProgramName. */
static const swmail_host_vtable settings_vtable;

/* The identifier is the index plus one, so "MailProgramName" at index 2 becomes 3. The order of
   the names must match the branches of settings_invoke. The comparison is case-sensitive. */
static swmail_status settings_id_of_name(void* self, const char* name, int32_t* dispid) {
  static const char* const names[] = {"EmailSettings", "UseDirectInternet", "MailProgramName"};
  (void)self;
  for (int32_t i = 0; i < 3; ++i) {
    if (strcmp(name, names[i]) == 0) {
      *dispid = i + 1;
      return SWMAIL_S_OK;
    }
  }
  return SWMAIL_DISP_E_UNKNOWNNAME;
}

static swmail_status settings_invoke(void* self, int32_t dispid, uint16_t flags, swmail_variant* args,
                                     size_t count, swmail_variant* result) {
  (void)flags;
  (void)args;
  (void)count;
  if (dispid == 1) {
    /* The nested object uses the same table and `self`, so it answers the same three names as its
       parent. */
    swmail_object* email = swmail_host_object(&settings_vtable, self);
    swmail_variant_set_object(result, email);
    swmail_release(email);
  } else if (dispid == 2)
    swmail_variant_set_bool(result, 0);
  else if (dispid == 3)
    swmail_variant_set_string(result, "HQ");
  else
    return SWMAIL_DISP_E_MEMBERNOTFOUND;
  return SWMAIL_S_OK;
}

/* Completes the earlier declaration, which settings_invoke needs in order to take the table's
   address. */
static const swmail_host_vtable settings_vtable = {settings_id_of_name, settings_invoke, NULL};

/* Writes a data mail with `subject` straight into the mailbox's new/ folder; later ones are received later.
 */
static void post_data_mail(const char* mailbox, const char* subject) {
  static int posted = 0;
  char path[4096];
  ++posted;
  /* The counter makes each name unique and ascending: the first two mails get M100001P1Q1 and
     M100002P1Q2. Adding 100000 keeps the digits equally long, so the names also sort as text in
     posting order. */
  snprintf(path, sizeof path, "%s/new/1700000000.M%dP1Q%d.test", mailbox, 100000 + posted, posted);
  FILE* file = fopen(path, "w");
  CHECK(file != NULL);
  if (!file)
    return;
  fprintf(file, "From: store@example.test\nTo: hq@example.test\nSubject: %s\n\n \n", subject);
  fclose(file);
}

/* PendingTransfers(nSenderID) as text; "" when the call failed. */
static char listing[16384];
/* The text lives in one static buffer, so each call overwrites what earlier results point to.
   Emptying it first keeps an old listing from passing as the new one. */
static const char* pending(swmail_object* mail, int32_t sender) {
  swmail_variant arg, result;
  swmail_variant_init(&arg);
  swmail_variant_init(&result);
  swmail_variant_set_i4(&arg, sender);
  listing[0] = '\0';
  CHECK(call(mail, "PendingTransfers", SWMAIL_METHOD, &arg, 1, &result) == SWMAIL_S_OK);
  CHECK(result.vt == SWMAIL_VT_BSTR);
  if (result.vt == SWMAIL_VT_BSTR)
    snprintf(listing, sizeof listing, "%s", (const char*)result.data);
  swmail_variant_clear(&result);
  return listing;
}

/* DropTransfer(strGuid, nSenderID): the number of mails removed, or -1 when the call failed. */
static int32_t drop(swmail_object* mail, const char* guid, int32_t sender) {
  swmail_variant args[2], result;
  swmail_variant_init(&args[0]);
  swmail_variant_init(&args[1]);
  swmail_variant_init(&result);
  swmail_variant_set_string(&args[0], guid);
  swmail_variant_set_i4(&args[1], sender);
  const swmail_status status = call(mail, "DropTransfer", SWMAIL_METHOD, args, 2, &result);
  CHECK(status == SWMAIL_S_OK && result.vt == SWMAIL_VT_I4);
  /* The result is read only after a successful call; -1 cannot be mistaken for a count of removed
     mails. */
  const int32_t removed = status == SWMAIL_S_OK ? result.i4 : -1;
  swmail_variant_clear(&args[0]);
  swmail_variant_clear(&result);
  return removed;
}

/* The transfers of data mails waiting in the mailbox of "HQ" (an e-mail program of the registry with the
 * mailbox `mailbox`): listed as JSON, one dropped. */
static void pending_transfers(const char* mailbox) {
  static const char waiting[] = "{88888888-8888-4888-8888-888888888888}";
  static const char complete[] = "{42424242-4242-4242-8242-424242424242}";
  char subject[256];
  /* Sender 8 announces part 1 of 2 and part 2 is never posted, so this transfer must be listed as
     waiting with [2] missing. The next one, part 1 of 1 from sender 42, is complete. */
  snprintf(subject, sizeof subject, "SWEv9-ID0008-%s(1/2)", waiting);
  post_data_mail(mailbox, subject);
  snprintf(subject, sizeof subject, "SWEv9-ID0042-%s(1/1)", complete);
  post_data_mail(mailbox, subject);

  swmail_object* mail = NULL;
  CHECK(swmail_create("{440999E7-23D6-46B3-BFBE-AB0F4149FEC2}", &mail) == SWMAIL_S_OK);
  if (!mail)
    return;
  /* Without settings the listing fails, with the library's error. */
  swmail_variant arg, result;
  swmail_variant_init(&arg);
  swmail_variant_init(&result);
  /* -1 stands for all senders, as the listing of both transfers below shows. */
  swmail_variant_set_i4(&arg, -1);
  CHECK(call(mail, "PendingTransfers", SWMAIL_METHOD, &arg, 1, &result) == SWMAIL_DISP_E_EXCEPTION);
  CHECK(swmail_last_error_number() == 91 && strcmp(swmail_last_error_source(), "CMail") == 0);

  swmail_object* host = swmail_host_object(&settings_vtable, NULL);
  swmail_variant settings;
  swmail_variant_init(&settings);
  swmail_variant_set_object(&settings, host);
  swmail_release(host);
  CHECK(call(mail, "Settings", SWMAIL_PROPERTYPUTREF, &settings, 1, NULL) == SWMAIL_S_OK);
  /* The mail object goes on using the settings in the calls below, so it must hold its own
     reference once this one is gone. */
  swmail_variant_clear(&settings);

  const char* all = pending(mail, -1);
  const char* first = strstr(all, waiting);
  const char* second = strstr(all, complete);
  CHECK(all[0] == '[' && first != NULL && second != NULL && first < second);
  CHECK(strstr(all, "\"missing\":[2],\"mails\":1,\"state\":\"waiting\",\"blocks_sender\":true") != NULL);
  CHECK(strstr(all, "\"missing\":[],\"mails\":1,\"state\":\"complete\",\"blocks_sender\":false") != NULL);
  /* This overwrites the buffer behind `all`, `first` and `second`, so it has to follow the checks
     that read them. */
  CHECK(strstr(pending(mail, 42), waiting) == NULL);

  CHECK(drop(mail, waiting, 42) == 0); /* another sender's: nothing goes */
  CHECK(drop(mail, waiting, 8) == 1);
  all = pending(mail, -1);
  CHECK(strstr(all, waiting) == NULL && strstr(all, complete) != NULL);
  CHECK(drop(mail, waiting, -1) == 0);
  swmail_release(mail);
}

/* Expects a registry without the class at the start and leaves it so at the end, which lets the
   program run again on the same registry. */
static void registration(void) {
  swmail_object* object = NULL;
  CHECK(swmail_create("SWMail.CZipLibMemToMem", &object) == SWMAIL_REGDB_E_CLASSNOTREG);
  CHECK(DllRegisterServer() == SWMAIL_S_OK);
  /* Registering a second time must succeed as well. */
  CHECK(DllRegisterServer() == SWMAIL_S_OK);
  CHECK(swmail_create("SWMail.CZipLibMemToMem", &object) == SWMAIL_S_OK);
  /* A live object keeps the library loaded. The S_OK after its release also shows that no earlier
     section left an object behind. */
  CHECK(DllCanUnloadNow() == SWMAIL_S_FALSE);
  swmail_release(object);
  CHECK(DllCanUnloadNow() == SWMAIL_S_OK);

  swmail_guid clsid, iid;
  CHECK(swmail_guid_parse("{440999E7-23D6-46B3-BFBE-AB0F4149FEC2}", &clsid) == SWMAIL_S_OK);
  /* The identifier of IClassFactory, written without braces: the parser takes both forms. */
  CHECK(swmail_guid_parse("00000001-0000-0000-C000-000000000046", &iid) == SWMAIL_S_OK);
  void* factory = NULL;
  CHECK(DllGetClassObject(&clsid, &iid, &factory) == SWMAIL_S_OK);
  CHECK(DllCanUnloadNow() == SWMAIL_S_FALSE);
  swmail_object* mail = NULL;
  CHECK(swmail_class_create_instance(factory, &mail) == SWMAIL_S_OK);
  /* The instance is used after its factory is released, so it must not depend on it. */
  swmail_class_release(factory);
  swmail_variant flag;
  swmail_variant_init(&flag);
  CHECK(call(mail, "CompressDecodeData", SWMAIL_PROPERTYGET, NULL, 0, &flag) == SWMAIL_S_OK);
  CHECK(flag.vt == SWMAIL_VT_BOOL && flag.i4 == -1);
  swmail_release(mail);
  CHECK(DllCanUnloadNow() == SWMAIL_S_OK);
  CHECK(swmail_guid_parse("{not a guid}", &iid) == SWMAIL_E_INVALIDARG);
  /* A class ID is passed where an interface ID belongs, so the class is found but the interface is
     refused. */
  CHECK(DllGetClassObject(&clsid, &clsid, &factory) == SWMAIL_E_NOINTERFACE);

  CHECK(DllUnregisterServer() == SWMAIL_S_OK);
  CHECK(swmail_create("SWMail.CZipLibMemToMem", &object) == SWMAIL_REGDB_E_CLASSNOTREG);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s CERT_FOLDER MAILBOX\n", argv[0]);
    return 2;
  }
  CHECK(strstr(swmail_typelib_json(), "\"SWMail.CSyncServer\"") != NULL);
  compression_round_trip();
  put(argv[1], 0);
  put(argv[1], 1);
  pending_transfers(argv[2]);
  registration();
  if (failures)
    fprintf(stderr, "%d checks failed\n", failures);
  /* The count is reduced to 1 because an exit status may keep only its low eight bits, where 256
     failures would read as success. */
  return failures ? 1 : 0;
}
