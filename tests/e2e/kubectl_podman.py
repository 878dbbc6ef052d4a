#!/usr/bin/python3
"""kubectl for the lines of docs/kubernetes.md, played by `podman kube play` (Podman 4.3).

No cluster runs here, so tests/e2e/kubernetes.sh puts this first on PATH as `kubectl` and the
recipes run as written. It takes only the forms the recipes use and refuses any other:

  kubectl create secret generic NAME --from-literal=KEY=VALUE...
  kubectl apply -k FOLDER           the files kustomization.yaml lists, in its order
  kubectl delete -k FOLDER
  kubectl delete secret NAME

What Podman 4.3 cannot do as Kubernetes does, and what stands in for it here:
- A Service: no cluster address nor load balancing. Each pod joins the network
  $WICKERBELL_KUBE_NETWORK under the name of the Service that selects it, so the name resolves
  to its pods (DNS, the network's dnsname plugin); the test spreads its clients over the
  replicas' own addresses, as a Service would.
- Ports: Podman publishes every containerPort on all the host's addresses (a pod publishes none),
  and two replicas would want the same host port. The container's port list is left out; the
  pods are reached on their own addresses.
- Probes: Podman turns a livenessProbe into a health check that runs curl inside the image (which
  has none) on a systemd timer (this machine has no systemd), and ignores readinessProbe. They
  are left out; the test asks /healthz of each replica itself.
- Secrets: Podman writes a secret volume's values without their base64 decoding, so the secret
  is stored with its values as they are.
- `kube down` keeps the volumes `kube play` made for PersistentVolumeClaims, ConfigMaps and
  Secret volumes, which deleting the manifests deletes in Kubernetes (a Secret made with
  `kubectl create` stays, as it does there); they are removed by name.
"""
import os
import subprocess
import sys
import tempfile

import yaml


def fail(message):
    print(f"kubectl (podman stand-in): {message}", file=sys.stderr)
    sys.exit(1)


def podman(*arguments, stdin=None):
    # Quiet as kubectl is when all goes well; everything podman said when it fails.
    result = subprocess.run(["podman", *arguments], input=stdin, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        print(result.stdout, file=sys.stderr, end="")
        fail(f"podman {' '.join(arguments[:2])} failed with status {result.returncode}")


def kustomized_files(folder):
    with open(os.path.join(folder, "kustomization.yaml")) as f:
        kustomization = yaml.safe_load(f)
    if set(kustomization) - {"apiVersion", "kind", "resources"}:
        fail("kustomization.yaml holds more than resources, which this stand-in cannot apply")
    return [os.path.join(folder, name) for name in kustomization["resources"]]


def documents(path):
    with open(path) as f:
        return [document for document in yaml.safe_load_all(f) if document]


def pod_spec(document):
    return document.get("spec", {}).get("template", {}).get("spec")


def selected_by(service, document):
    labels = document["spec"]["template"]["metadata"].get("labels", {})
    selector = service["spec"].get("selector", {})
    return selector and all(labels.get(key) == value for key, value in selector.items())


def apply(folder):
    files = [(path, documents(path)) for path in kustomized_files(folder)]
    every = [document for _, docs in files for document in docs]
    config_maps = [d for d in every if d["kind"] == "ConfigMap"]
    services = [d for d in every if d["kind"] == "Service"]
    for document in every:
        if document["kind"] not in ("ConfigMap", "Service", "Deployment", "PersistentVolumeClaim"):
            fail(f"a {document['kind']} is beyond this stand-in")
    network = os.environ["WICKERBELL_KUBE_NETWORK"]
    with tempfile.TemporaryDirectory() as scratch:
        config_map_file = os.path.join(scratch, "configmaps.yaml")
        with open(config_map_file, "w") as f:
            yaml.safe_dump_all(config_maps, f)
        for path, docs in files:
            for index, document in enumerate(docs):
                spec = pod_spec(document)
                if document["kind"] not in ("Deployment", "PersistentVolumeClaim"):
                    continue
                played = [document]
                names = []
                if spec:
                    for container in spec["containers"]:
                        for key in ("ports", "livenessProbe", "readinessProbe"):
                            container.pop(key, None)
                    names = [s["metadata"]["name"] for s in services if selected_by(s, document)]
                    # Its claims go with it: a volume is made where the claim is read.
                    played += [d for d in docs if d["kind"] == "PersistentVolumeClaim"]
                elif any(pod_spec(d) for d in docs):
                    continue
                one = os.path.join(scratch, f"{os.path.basename(path)}-{index}.yaml")
                with open(one, "w") as f:
                    yaml.safe_dump_all(played, f)
                where = network + "".join(f":alias={name}" for name in names)
                arguments = ["kube", "play", "--quiet", "--network", where]
                if config_maps:
                    arguments += ["--configmap", config_map_file]
                podman(*arguments, one)


def delete(folder):
    volumes = set()
    for path in kustomized_files(folder):
        docs = documents(path)
        for document in docs:
            if document["kind"] == "PersistentVolumeClaim":
                volumes.add(document["metadata"]["name"])
            spec = pod_spec(document)
            if not spec:
                continue
            for volume in spec.get("volumes", []):
                if "configMap" in volume:
                    volumes.add(volume["configMap"]["name"])
                elif "secret" in volume:
                    volumes.add(volume["secret"]["secretName"])
            with tempfile.NamedTemporaryFile("w", suffix=".yaml") as one:
                yaml.safe_dump(document, one)
                one.flush()
                podman("kube", "down", one.name)
    for name in sorted(volumes):
        exists = subprocess.run(["podman", "volume", "exists", name]).returncode == 0
        if exists:
            podman("volume", "rm", name)


def create_secret(name, literals):
    data = {}
    for literal in literals:
        if not literal.startswith("--from-literal="):
            fail(f"only --from-literal=KEY=VALUE is taken, not {literal.split('=')[0]}")
        key, equals, value = literal[len("--from-literal="):].partition("=")
        if not equals or not key:
            fail("--from-literal needs KEY=VALUE")
        data[key] = value
    secret = {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": name}, "data": data}
    podman("secret", "create", name, "-", stdin=yaml.safe_dump(secret))


def main(arguments):
    match arguments:
        case ["create", "secret", "generic", name, *literals] if literals:
            create_secret(name, literals)
        case ["apply", "-k", folder]:
            apply(folder)
        case ["delete", "-k", folder]:
            delete(folder)
        case ["delete", "secret", name]:
            podman("secret", "rm", name)
        case _:
            fail(f"this stand-in takes only the recipes' forms, not: kubectl {' '.join(arguments)}")


main(sys.argv[1:])
